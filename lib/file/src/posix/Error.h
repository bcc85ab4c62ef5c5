#pragma once

#include <string>

namespace qrn::file::posix {

// Translation of errno after a failed system call into the file exception family.
class Error {
public:
    // Throws the exception of the errno value; returns for 0 and for nothing else. With
    // `what`, the exception's cause is `what` + ": " + the system's text of the error.
    static void HandleError(int error);
    static void HandleError(int error, const std::string& what);
    // HandleError of the calling thread's errno. Callers throw UnknownException when it returns.
    static void HandleLastError();
    // HandleLastError, then UnknownException: for call sites that must not return.
    [[noreturn]] static void ThrowLastError();
    [[noreturn]] static void ThrowLastError(const std::string& what);
};

}  // namespace qrn::file::posix
