/*
 * Turns errno values into exceptions: both HandleError overloads end in one switch, which returns
 * for 0 and throws for every other value. The ThrowLastError overloads put an UnknownException
 * behind it, so that they never return.
 */
#include "posix/Error.h"

#include <cerrno>
#include <new>
#include <system_error>

#include "qrn/file/Exception.h"

namespace qrn::file::posix {

namespace {

template <class E>
[[noreturn]] void Throw(const std::string* cause) {
    if (cause) throw E(*cause);
    throw E();
}

void Translate(int error, const std::string* cause) {
    switch (error) {
        case 0:
            return;
        case ENOENT:
            // Throw never returns, so no case runs into the next.
            Throw<NotFoundException>(cause);
        case ENXIO:
        case ENOTDIR:
        case EISDIR:
        case EAGAIN:
        case ENAMETOOLONG:
            Throw<BadPathException>(cause);
        case ENOMEM:
            throw std::bad_alloc();
        case EACCES:
        case EROFS:
            Throw<InaccessibleException>(cause);
        case EEXIST:
        case ETXTBSY:
            Throw<InUseException>(cause);
        // EFBIG: a write past the process's or the file system's file-size limit.
        case EFBIG:
        case ENFILE:
        case ENOSPC:
        case EDQUOT:
        case EOVERFLOW:
            Throw<InsufficientSpaceException>(cause);
        default:
            // Values not listed above, such as EIO or EPERM, end here.
            Throw<UnknownException>(cause);
    }
}

}  // namespace

void Error::HandleError(int error) { Translate(error, nullptr); }

void Error::HandleError(int error, const std::string& what) {
    if (error == 0) return;
    const std::string cause = what + ": " + std::generic_category().message(error);
    Translate(error, &cause);
}

void Error::HandleLastError() { HandleError(errno); }

void Error::ThrowLastError() {
    HandleLastError();
    throw UnknownException();
}

void Error::ThrowLastError(const std::string& what) {
    // Saved first, before another call can change errno.
    const int error = errno;
    HandleError(error, what);
    // Reached only when errno was 0, so the cause is `what` without a system text.
    throw UnknownException(what);
}

}  // namespace qrn::file::posix
