#include "posix/Error.h"

#include <cerrno>
#include <new>

#include "qrn/file/Exception.h"

namespace qrn::file::posix {

void Error::HandleError(int error) {
    switch (error) {
        case 0:
            return;
        case ENOENT:
            throw NotFoundException();
        case ENXIO:
        case ENOTDIR:
        case EISDIR:
        case EAGAIN:
        case ENAMETOOLONG:
            throw BadPathException();
        case ENOMEM:
            throw std::bad_alloc();
        case EACCES:
        case EROFS:
            throw InaccessibleException();
        case EEXIST:
        case ETXTBSY:
            throw InUseException();
        // EFBIG: a write past the process's or the file system's file-size limit.
        case EFBIG:
        case ENFILE:
        case ENOSPC:
        case EDQUOT:
        case EOVERFLOW:
            throw InsufficientSpaceException();
        default:
            throw UnknownException();
    }
}

void Error::HandleLastError() { HandleError(errno); }

void Error::ThrowLastError() {
    HandleLastError();
    throw UnknownException();
}

}  // namespace qrn::file::posix
