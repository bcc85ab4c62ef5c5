#pragma once

namespace qrn::file::posix {

// Translation of errno after a failed system call into the file exception family.
class Error {
public:
    // Throws the exception of the errno value; returns for 0 and for nothing else.
    static void HandleError(int error);
    // HandleError of the calling thread's errno. Callers throw UnknownException when it returns.
    static void HandleLastError();
    // HandleLastError, then UnknownException: for call sites that must not return.
    [[noreturn]] static void ThrowLastError();
};

}  // namespace qrn::file::posix
