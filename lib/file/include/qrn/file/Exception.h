#pragma once

#include <exception>
#include <memory>
#include <string>

namespace qrn::file {

// Callers tell file failures apart by type. A failure that knows which path it concerns also
// carries a cause for people ("cannot write /x/a.bin: Permission denied").
class Exception : public std::exception {
public:
    Exception() = default;
    explicit Exception(const std::string& cause)
        : cause_(std::make_shared<const std::string>(cause)) {}

    const char* what() const noexcept override {
        return cause_ ? cause_->c_str() : "qrn::file::Exception";
    }
    bool HasCause() const { return cause_ != nullptr; }

private:
    // Shared, so that copying the exception cannot throw.
    std::shared_ptr<const std::string> cause_;
};

// The object exists already, is busy, or a directory is not empty.
class InUseException : public Exception {
public:
    using Exception::Exception;
};
// No space, quota or file-size limit reached.
class InsufficientSpaceException : public Exception {
public:
    using Exception::Exception;
};
// Malformed, too long, or of the wrong kind (directory where a file was expected and the reverse).
class BadPathException : public Exception {
public:
    using Exception::Exception;
};
// A symbolic link where a file or folder of a destination belongs: nothing is written, made or
// deleted through it.
class SymbolicLinkException : public BadPathException {
public:
    using BadPathException::BadPathException;
};
// The path or device does not exist.
class NotFoundException : public Exception {
public:
    using Exception::Exception;
};
// Permission denied, read-only file system, failed directory iteration or shell command.
class InaccessibleException : public Exception {
public:
    using Exception::Exception;
};
// Every other failure.
class UnknownException : public Exception {
public:
    using Exception::Exception;
};
// A position or range outside a bounded window.
class OutOfBoundsException : public Exception {
public:
    using Exception::Exception;
};
// A memory map cannot be made or its pages cannot be reached.
class InvalidMapException : public Exception {
public:
    using Exception::Exception;
};

}  // namespace qrn::file
