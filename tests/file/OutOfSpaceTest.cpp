#include <fstream>

#include <boost/filesystem/operations.hpp>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include "qrn/file/Filesystem.h"
#include "qrn/file/MemoryMappedData.h"
#include "qrn/file/SequentialWriteCache.h"
#include "qrn/file/SharedFile.h"
#include "qrn/testing/TempDir.h"

#include <gtest/gtest.h>

#include "TestHelpers.h"

namespace qrn::file {
namespace {

namespace fs = boost::filesystem;
using testing::Pattern;
using testing::RunInChild;
using testing::ThrownKind;

constexpr int kSkipped = 77;

// Each case runs in a child process whose limits or mounts cannot disturb the test runner.
// The child's exit code is 0 when the expected exception kind was thrown.
int Expect(const std::string& kind, const std::function<void()>& f) {
    return ThrownKind(f) == kind ? 0 : 1;
}

class OutOfSpaceTest : public ::testing::Test {
protected:
    std::shared_ptr<Filesystem> filesystem_ = MakeFilesystem();
    qrn::testing::TempDir dir_;
};

TEST_F(OutOfSpaceTest, FileSizeLimitReached) {
    const std::string data(20000, 'd');
    const auto limited = [&](const std::function<int()>& f) {
        return RunInChild([&] {
            // Past the limit the write fails with EFBIG instead of ending the process.
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{10000, 10000};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 96;
            return f();
        });
    };
    EXPECT_EQ(limited([&] {
                  const auto file =
                      filesystem_->OpenSharedFile(dir_.Path(), "write", OpenType::CreateNew, true);
                  return Expect("InsufficientSpace",
                                [&] { file->Write(data.data(), data.size()); });
              }),
              0);
    // What fitted is kept.
    EXPECT_EQ(fs::file_size(dir_ / "write"), 10000u);
    EXPECT_EQ(dir_.Read("write"), std::string(10000, 'd'));

    EXPECT_EQ(limited([&] {
                  const auto file = filesystem_->OpenSharedFile(dir_.Path(), "allocate",
                                                                OpenType::CreateNew, true);
                  return Expect("InsufficientSpace", [&] { file->Allocate(20000); });
              }),
              0);

    // A small file is only lengthened; past the limit that is a lack of space too.
    EXPECT_EQ(limited([&] {
                  const auto file = filesystem_->OpenSharedFile(dir_.Path(), "lengthen",
                                                                OpenType::CreateNew, true);
                  return Expect("InsufficientSpace", [&] { file->Prepare(20000); });
              }),
              0);

    EXPECT_EQ(limited([&] {
                  const auto file =
                      filesystem_->OpenSharedFile(dir_.Path(), "cache", OpenType::CreateNew, true);
                  const auto cache = file->CreateSequentialWriteCache(0, 19999, 0);
                  cache->Write(data.data(), data.size());
                  return Expect("InsufficientSpace", [&] { cache->Flush(); });
              }),
              0);
}

// Mounts a tmpfs of 64 KiB at path in a private mount namespace of the calling (child) process.
bool MountSmallVolume(const std::string& path) {
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(uid == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    if (uid != 0) {
        // Files created in the new namespace need an owner that maps back to ours.
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    }
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    return mount("tmpfs", path.c_str(), "tmpfs", 0, "size=64k") == 0;
}

TEST_F(OutOfSpaceTest, FullVolume) {
    const std::string small = dir_ / "small";
    fs::create_directories(small);
    const std::string data(256 * 1024, 'd');
    const auto onSmallVolume = [&](const std::function<int()>& f) {
        return RunInChild([&] { return MountSmallVolume(small) ? f() : kSkipped; });
    };

    const int written = onSmallVolume([&] {
        const auto file = filesystem_->OpenSharedFile(small, "f", OpenType::CreateNew, true);
        return Expect("InsufficientSpace", [&] { file->Write(data.data(), data.size()); });
    });
    if (written == kSkipped) GTEST_SKIP() << "cannot mount a small volume here";
    EXPECT_EQ(written, 0);

    // A file longer than the volume is sparse, and a map write finds no page: the fault
    // becomes an exception instead of ending the process.
    EXPECT_EQ(onSmallVolume([&] {
                  const auto file =
                      filesystem_->OpenSharedFile(small, "sparse", OpenType::CreateNew, true);
                  fs::resize_file(small + "/sparse", data.size());
                  const auto map = file->CreateMemoryMap(0, data.size() - 1);
                  return Expect("InvalidMap", [&] { map->Write(data.data(), data.size()); });
              }),
              0);

    // A file the volume cannot hold is refused at allocation as a lack of space, without
    // setting its length and filling the volume first; once space is freed it goes through.
    EXPECT_EQ(onSmallVolume([&] {
                  std::ofstream(small + "/filler") << std::string(32 * 1024, 'f');
                  const std::string bytes = Pattern(48 * 1024, 3);
                  const auto file =
                      filesystem_->OpenSharedFile(small, "big", OpenType::CreateNew, true);
                  if (Expect("InsufficientSpace", [&] { file->Allocate(bytes.size()); }) != 0) {
                      return 1;
                  }
                  if (file->Size() != 0) return 2;
                  // The volume was not left full.
                  if (fs::space(small).available < 16 * 1024) return 3;
                  fs::remove(small + "/filler");
                  if (!file->Allocate(bytes.size())) return 4;
                  if (file->Write(bytes.data(), bytes.size()) != bytes.size()) return 5;
                  return testing::ReadFile(small + "/big") == bytes ? 0 : 6;
              }),
              0);

    // A small file gets its length without a reservation: the full volume shows in its
    // positioned writes as a lack of space, and what was written before stays.
    EXPECT_EQ(onSmallVolume([&] {
                  std::ofstream(small + "/filler") << std::string(32 * 1024, 'f');
                  const std::string bytes = Pattern(48 * 1024, 5);
                  const auto file =
                      filesystem_->OpenSharedFile(small, "small", OpenType::CreateNew, true);
                  if (!file->Prepare(bytes.size())) return 1;
                  if (file->Size() != bytes.size()) return 2;
                  const auto window = file->CreatePositionedData(0, bytes.size() - 1);
                  if (window->Write(bytes.data(), 8192) != 8192) return 3;
                  if (Expect("InsufficientSpace", [&] {
                          window->Write(bytes.data() + 8192, bytes.size() - 8192);
                      }) != 0) {
                      return 4;
                  }
                  return testing::ReadFile(small + "/small").substr(0, 8192) == bytes.substr(0, 8192)
                             ? 0
                             : 5;
              }),
              0);

    EXPECT_EQ(onSmallVolume([&] {
                  const auto file =
                      filesystem_->OpenSharedFile(small, "dir/f", OpenType::CreateNew, true);
                  const auto cache = file->CreateSequentialWriteCache(0, data.size() - 1, 1);
                  cache->Write(data.data(), data.size());
                  return Expect("InsufficientSpace", [&] { cache->Flush(); });
              }),
              0);
}

}  // namespace
}  // namespace qrn::file
