/*
 * Checks how error numbers become exception kinds along two routes: errno values given to
 * posix::Error, and Boost error codes given to a Filesystem. Both tests walk a table and compare
 * what ThrownKind reports with the expected name, where "none" means that nothing was thrown. The
 * tables disagree for some numbers: EPERM is Unknown on the first route and Inaccessible on the
 * second, and ENXIO is BadPath on the first and NotFound on the second. A change to one
 * translation therefore must not simply be copied to the other.
 */
#include <cerrno>

#include <boost/system/error_code.hpp>

#include "qrn/file/Filesystem.h"

#include <gtest/gtest.h>

#include "TestHelpers.h"
#include "posix/Error.h"

namespace qrn::file {
namespace {

using testing::ThrownKind;

// The name only labels a failing row through SCOPED_TRACE; the kind is compared with the string
// that ThrownKind returns.
struct ErrnoCase {
    int value;
    const char* name;
    const char* kind;
};

// The two translations differ on purpose: each matches the failures its callers meet.
TEST(ErrorTest, SystemCallErrnoTable) {
    const std::vector<ErrnoCase> cases = {
        {0, "0", "none"},
        {ENOENT, "ENOENT", "NotFound"},
        {ENXIO, "ENXIO", "BadPath"},
        {ENOTDIR, "ENOTDIR", "BadPath"},
        {EISDIR, "EISDIR", "BadPath"},
        {EAGAIN, "EAGAIN", "BadPath"},
        {ENAMETOOLONG, "ENAMETOOLONG", "BadPath"},
        {ENOMEM, "ENOMEM", "bad_alloc"},
        {EACCES, "EACCES", "Inaccessible"},
        {EROFS, "EROFS", "Inaccessible"},
        {EEXIST, "EEXIST", "InUse"},
        {ETXTBSY, "ETXTBSY", "InUse"},
        {ENFILE, "ENFILE", "InsufficientSpace"},
        {ENOSPC, "ENOSPC", "InsufficientSpace"},
        {EDQUOT, "EDQUOT", "InsufficientSpace"},
        {EOVERFLOW, "EOVERFLOW", "InsufficientSpace"},
        {EFBIG, "EFBIG", "InsufficientSpace"},
        {EPERM, "EPERM", "Unknown"},
        {EIO, "EIO", "Unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ThrownKind([&] { posix::Error::HandleError(c.value); }), c.kind);
        // HandleLastError takes no argument and works from errno, so errno is set right before it,
        // as the expectation above may run library calls that overwrite it.
        errno = c.value;
        EXPECT_EQ(ThrownKind([&] { posix::Error::HandleLastError(); }), c.kind);
    }
}

TEST(ErrorTest, FilesystemLibraryErrorTable) {
    const std::vector<ErrnoCase> cases = {
        {0, "0", "none"},
        {EPERM, "EPERM", "Inaccessible"},
        {EACCES, "EACCES", "Inaccessible"},
        {EROFS, "EROFS", "Inaccessible"},
        {ENOENT, "ENOENT", "NotFound"},
        {ENXIO, "ENXIO", "NotFound"},
        {ENODEV, "ENODEV", "NotFound"},
        {ENOMEM, "ENOMEM", "bad_alloc"},
        {EBUSY, "EBUSY", "InUse"},
        {EEXIST, "EEXIST", "InUse"},
        {ETXTBSY, "ETXTBSY", "InUse"},
        {ENOTEMPTY, "ENOTEMPTY", "InUse"},
        {ENOTDIR, "ENOTDIR", "BadPath"},
        {EINVAL, "EINVAL", "BadPath"},
        {ENAMETOOLONG, "ENAMETOOLONG", "BadPath"},
        {EOPNOTSUPP, "EOPNOTSUPP", "BadPath"},
        {EFBIG, "EFBIG", "InsufficientSpace"},
        {ENOSPC, "ENOSPC", "InsufficientSpace"},
        {EISDIR, "EISDIR", "Unknown"},
        {EIO, "EIO", "Unknown"},
    };
    const auto filesystem = MakeFilesystem();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both the generic and the system category reduce to the same condition.
        const boost::system::error_code generic(c.value, boost::system::generic_category());
        const boost::system::error_code system(c.value, boost::system::system_category());
        // The row with value 0 is a success code in either category and must pass without an
        // exception.
        EXPECT_EQ(ThrownKind([&] { filesystem->ProcessBoostErrorCode(generic); }), c.kind);
        EXPECT_EQ(ThrownKind([&] { filesystem->ProcessBoostErrorCode(system); }), c.kind);
    }
}

}  // namespace
}  // namespace qrn::file
