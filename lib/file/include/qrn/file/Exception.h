#pragma once

#include <exception>

namespace qrn::file {

// File failures carry no text; callers tell them apart by type.
class Exception : public std::exception {
public:
    const char* what() const noexcept override { return "qrn::file::Exception"; }
};

// The object exists already, is busy, or a directory is not empty.
class InUseException : public Exception {};
// No space, quota or file-size limit reached.
class InsufficientSpaceException : public Exception {};
// Malformed, too long, or of the wrong kind (directory where a file was expected and the reverse).
class BadPathException : public Exception {};
// The path or device does not exist.
class NotFoundException : public Exception {};
// Permission denied, read-only file system, failed directory iteration or shell command.
class InaccessibleException : public Exception {};
// Every other failure.
class UnknownException : public Exception {};
// A position or range outside a bounded window.
class OutOfBoundsException : public Exception {};
// A memory map cannot be made or its pages cannot be reached.
class InvalidMapException : public Exception {};

}  // namespace qrn::file
