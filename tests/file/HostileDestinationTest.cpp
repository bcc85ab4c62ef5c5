#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qrn/file/Exception.h"
#include "qrn/file/Filesystem.h"
#include "qrn/file/SharedFile.h"
#include "qrn/testing/TempDir.h"

#include <gtest/gtest.h>

#include "TestHelpers.h"
#include "posix/Beneath.h"

namespace qrn::file {
namespace {

namespace fs = boost::filesystem;
using testing::ThrownKind;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::size_t OpenDescriptors() {
    std::size_t count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return 0;
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
    return count;
}

// Opens that fail after the descriptor was obtained must not keep it.
TEST(HostileDestination, FailedOpensLeaveNoDescriptorOpen) {
    const auto filesystem = MakeFilesystem();
    qrn::testing::TempDir dir;
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0644), 0);
    dir.Write("file", "abc");
    const auto open = filesystem->OpenSharedFile(dir.Path(), "file", OpenType::OpenExisting, true);
    const std::uint64_t far = std::uint64_t{1} << 63;

    const std::size_t before = OpenDescriptors();
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(ThrownKind([&] {
                      filesystem->OpenSharedFile(dir.Path(), "pipe", OpenType::OpenOrCreate, true);
                  }),
                  "BadPath");
        EXPECT_EQ(ThrownKind([&] {
                      filesystem->OpenSharedFile(dir.Path(), "file", OpenType::OpenExisting, true,
                                                 far, kMax);
                  }),
                  "domain_error");
        EXPECT_EQ(ThrownKind([&] { open->Clone(far, kMax); }), "domain_error");
    }
    EXPECT_EQ(OpenDescriptors(), before);
}

struct Plant {
    const char* name;
    // Link below the destination -> target below the outside folder ("" for the folder itself).
    std::string link, target;
    std::string relative;
    // What is tried at `relative`.
    enum Operation { Create, OpenExisting, Delete } operation;
    // The link named in the message, below the destination.
    std::string blocked;
};

// A link already in the destination, at the file or at a folder on the way, never leads a
// write, a truncation, a new folder or a delete outside it; each is refused as a link.
class PlantedLinks : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { posix::UseOpenat2(GetParam()); }
    void TearDown() override { posix::UseOpenat2(true); }
};

TEST_P(PlantedLinks, NothingOutsideTheDestinationIsTouched) {
    const std::vector<Plant> plants = {
        {"file link, open or create", "a.bin", "victim.bin", "a.bin", Plant::Create, "a.bin"},
        {"file link, open existing", "a.bin", "victim.bin", "a.bin", Plant::OpenExisting, "a.bin"},
        {"file link, delete", "a.bin", "victim.bin", "a.bin", Plant::Delete, "a.bin"},
        {"folder link, new file", "x", "", "x/new.bin", Plant::Create, "x"},
        {"folder link, existing file", "x", "", "x/victim.bin", Plant::Create, "x"},
        {"folder link, delete", "x", "", "x/victim.bin", Plant::Delete, "x"},
        {"folder link, new folders below it", "x", "", "x/sub/new.bin", Plant::Create, "x"},
        {"deeper folder link", "d/e", "", "d/e/victim.bin", Plant::Create, "d/e"},
    };
    const auto filesystem = MakeFilesystem();
    // A destination held open for all its files refuses the same.
    std::vector<std::pair<Plant, bool>> runs;
    for (const bool held : {false, true}) {
        for (const auto& plant : plants) runs.emplace_back(plant, held);
    }
    for (const auto& [plant, held] : runs) {
        SCOPED_TRACE(std::string(plant.name) + (held ? ", held" : ""));
        qrn::testing::TempDir dest;
        const auto hold = held ? filesystem->HoldFolder(dest.Path()) : nullptr;
        qrn::testing::TempDir outside;
        // The victim has the size of the package file, so a size check alone would reuse it.
        outside.Write("victim.bin", "outside!");
        fs::create_directories(fs::path(dest / plant.link).parent_path());
        fs::create_symlink(outside / plant.target, dest / plant.link);

        std::string kind;
        std::string message;
        try {
            if (plant.operation == Plant::Delete) {
                filesystem->DeleteSharedFile(dest.Path(), plant.relative, true);
            } else {
                const auto file = filesystem->OpenSharedFile(dest.Path(), plant.relative,
                                                             plant.operation == Plant::Create
                                                                 ? OpenType::OpenOrCreate
                                                                 : OpenType::OpenExisting,
                                                             true, 0, 7);
                file->Allocate(8);
                file->Write("package!", 8);
            }
            kind = "none";
        } catch (const Exception& e) {
            kind = ThrownKind([&] { throw; });
            message = e.what();
        }
        EXPECT_EQ(kind, "SymbolicLink");
        EXPECT_EQ(message, "a symbolic link is in the way at " + dest / plant.blocked +
                               ": nothing is written, made or deleted through links");
        EXPECT_EQ(outside.Read("victim.bin"), "outside!");
        EXPECT_FALSE(fs::exists(outside / "new.bin"));
        EXPECT_FALSE(fs::exists(outside / "sub"));
        EXPECT_TRUE(fs::is_symlink(dest / plant.link));  // not deleted either
    }
}

INSTANTIATE_TEST_SUITE_P(Openat2AndFolderWalk, PlantedLinks, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Openat2" : "FolderWalk"; });

// A held destination is opened once: files keep going to the folder first found, also when it
// is moved away meanwhile, paths leaving it are still refused, and once the hold is gone the
// path is followed again, with no descriptor left open.
TEST(HostileDestination, AHeldDestinationIsOpenedOnceAndStillGuarded) {
    const auto filesystem = MakeFilesystem();
    qrn::testing::TempDir base;
    const std::string dest = base / "dest";
    fs::create_directories(dest);
    const std::size_t before = OpenDescriptors();
    {
        const auto hold = filesystem->HoldFolder(dest);
        EXPECT_EQ(filesystem->HoldFolder(dest), hold);  // one hold per path
        filesystem->OpenSharedFile(dest, "a/first.bin", OpenType::CreateNew, true)->Write("1", 1);
        EXPECT_EQ(OpenDescriptors(), before + 1);  // the folder, and nothing per file
        fs::rename(dest, base / "moved");
        fs::create_directories(dest);
        filesystem->OpenSharedFile(dest, "a/second.bin", OpenType::CreateNew, true)->Write("2", 1);
        EXPECT_TRUE(fs::exists(base / "moved/a/second.bin"));
        EXPECT_FALSE(fs::exists(dest + "/a"));
        EXPECT_TRUE(filesystem->DeleteSharedFile(dest, "a/first.bin", true));
        EXPECT_FALSE(fs::exists(base / "moved/a/first.bin"));
        EXPECT_EQ(ThrownKind([&] {
                      filesystem->OpenSharedFile(dest, "../escape.bin", OpenType::CreateNew, true);
                  }),
                  "BadPath");
        EXPECT_EQ(ThrownKind([&] {
                      filesystem->OpenSharedFile(dest, "a/../../escape.bin", OpenType::CreateNew,
                                                 true);
                  }),
                  "BadPath");
        EXPECT_FALSE(fs::exists(base / "escape.bin"));
    }
    EXPECT_EQ(OpenDescriptors(), before);
    filesystem->OpenSharedFile(dest, "a/third.bin", OpenType::CreateNew, true)->Write("3", 1);
    EXPECT_TRUE(fs::exists(dest + "/a/third.bin"));
    EXPECT_FALSE(fs::exists(base / "moved/a/third.bin"));
}

// A hold of a folder that is not there yet opens it when first used, and a missing folder
// fails as it does without a hold.
TEST(HostileDestination, AHoldOpensItsFolderWhenFirstUsed) {
    const auto filesystem = MakeFilesystem();
    qrn::testing::TempDir base;
    const std::string dest = base / "later";
    const auto hold = filesystem->HoldFolder(dest);
    EXPECT_EQ(ThrownKind(
                  [&] { filesystem->OpenSharedFile(dest, "f.bin", OpenType::OpenOrCreate, true); }),
              "NotFound");
    EXPECT_FALSE(filesystem->DeleteSharedFile(dest, "f.bin", true));
    fs::create_directories(dest);
    filesystem->OpenSharedFile(dest, "f.bin", OpenType::OpenOrCreate, true)->Write("x", 1);
    EXPECT_EQ(base.Read("later/f.bin"), "x");
}

// Without links on the way, files and folders are made and pruned as before, and a failure
// names its path.
TEST(HostileDestination, OrdinaryPathsStillWorkAndFailuresNameThePath) {
    const auto filesystem = MakeFilesystem();
    qrn::testing::TempDir dest;
    filesystem->OpenSharedFile(dest.Path(), "./x//y/z.bin", OpenType::OpenOrCreate, true)
        ->Write("z", 1);
    EXPECT_EQ(dest.Read("x/y/z.bin"), "z");
    EXPECT_TRUE(filesystem->DeleteSharedFile(dest.Path(), "x/y/z.bin", true));
    EXPECT_FALSE(fs::exists(dest / "x"));
    EXPECT_FALSE(filesystem->DeleteSharedFile(dest.Path(), "x/y/z.bin", true));

    // A destination that cannot be written: a read-only volume (root passes permission checks,
    // never a read-only mount), in a child so that the mount stays its own.
    const std::string locked = dest / "locked";
    fs::create_directories(locked);
    const int code = testing::RunInChild([&] {
        if (unshare(getuid() == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0) return 77;
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
        if (mount("tmpfs", locked.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0) return 77;
        try {
            filesystem->OpenSharedFile(dest.Path(), "locked/a.bin", OpenType::OpenOrCreate, true);
        } catch (const InaccessibleException& e) {
            return std::string(e.what()) ==
                           "cannot write " + locked + "/a.bin: Read-only file system"
                       ? 0
                       : 1;
        }
        return 2;
    });
    if (code == 77) GTEST_SKIP() << "cannot mount a read-only volume here";
    EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace qrn::file
