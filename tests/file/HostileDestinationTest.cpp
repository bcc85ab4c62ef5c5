#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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

// Copying a transfer's files from another folder follows no link below either folder, and
// neither reads nor blocks on a pipe or device planted at a package path.
TEST(HostileDestination, CopyingFilesFollowsNoLinkAndReadsOnlyRegularFiles) {
    struct Case {
        const char* name;
        // Prepares the source and destination folders; `outside` is a folder beside both.
        std::function<void(const std::string& source, const std::string& dest,
                           const std::string& outside)>
            plant;
        std::string kind;  // thrown, or "copied" / "skipped" for the answer
    };
    const auto link = [](const std::string& target, const std::string& at) {
        fs::create_directories(fs::path(at).parent_path());
        fs::create_symlink(target, at);
    };
    const std::vector<Case> cases = {
        {"ordinary file", [](auto&, auto&, auto&) {}, "copied"},
        {"source file is a link to a secret",
         [&](auto& source, auto&, auto& outside) {
             fs::remove(source + "/a/b.bin");
             link(outside + "/secret", source + "/a/b.bin");
         },
         "SymbolicLink"},
        {"source folder is a link",
         [&](auto& source, auto&, auto& outside) {
             fs::remove_all(source + "/a");
             fs::create_directories(outside + "/a");
             fs::copy_file(outside + "/secret", outside + "/a/b.bin");
             link(outside + "/a", source + "/a");
         },
         "SymbolicLink"},
        {"destination folder is a link",
         [&](auto&, auto& dest, auto& outside) { link(outside, dest + "/a"); }, "SymbolicLink"},
        {"destination file is a dangling link",
         [&](auto&, auto& dest, auto& outside) { link(outside + "/b.bin", dest + "/a/b.bin"); },
         "skipped"},
        {"source is a pipe",
         [](auto& source, auto&, auto&) {
             fs::remove(source + "/a/b.bin");
             ASSERT_EQ(mkfifo((source + "/a/b.bin").c_str(), 0644), 0);
         },
         "BadPath"},
        {"source is missing", [](auto& source, auto&, auto&) { fs::remove(source + "/a/b.bin"); },
         "skipped"},
    };
    const auto filesystem = MakeFilesystem();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qrn::testing::TempDir base;
        const std::string source = base / "source", dest = base / "dest",
                          outside = base / "outside";
        base.Write("source/a/b.bin", "package");
        fs::permissions(source + "/a/b.bin", fs::owner_all | fs::group_read);
        base.Write("outside/secret", "secret!");
        fs::create_directories(dest);
        c.plant(source, dest, outside);
        std::string kind;
        try {
            kind =
                filesystem->CopyFileBeneath(source, dest, "a/b.bin", true) ? "copied" : "skipped";
        } catch (...) {
            kind = ThrownKind([] { throw; });
        }
        EXPECT_EQ(kind, c.kind);
        if (kind == "copied") {
            EXPECT_EQ(base.Read("dest/a/b.bin"), "package");
            EXPECT_EQ(fs::status(dest + "/a/b.bin").permissions(), fs::owner_all | fs::group_read);
        } else {
            // Nothing of the outside came in, and nothing went out.
            EXPECT_FALSE(fs::exists(fs::symlink_status(dest + "/a/b.bin")) &&
                         !fs::is_symlink(fs::symlink_status(dest + "/a/b.bin")));
            EXPECT_FALSE(fs::exists(outside + "/b.bin"));
            EXPECT_EQ(base.Read("outside/secret"), "secret!");
        }
    }
}

// A pipe or a device planted at a package path is refused by every open of it, at once: none
// blocks waiting for a writer or a carrier, and none is read or written.
TEST(HostileDestination, PipesAndDevicesArePlantedInVain) {
    const auto filesystem = MakeFilesystem();
    struct Plant {
        const char* name;
        std::function<int(const std::string& path)> make;
    };
    const std::vector<Plant> plants = {
        {"pipe", [](const std::string& path) { return mkfifo(path.c_str(), 0666); }},
        {"character device",
         [](const std::string& path) {
             return mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3));
         }},
    };
    for (const Plant& plant : plants) {
        SCOPED_TRACE(plant.name);
        qrn::testing::TempDir dest;
        fs::create_directories(dest / "bin");
        if (plant.make(dest / "bin/run") != 0) {
            ADD_FAILURE() << "cannot make a " << plant.name << ": " << std::strerror(errno);
            continue;
        }
        for (const OpenType type : {OpenType::OpenExisting, OpenType::OpenOrCreate}) {
            EXPECT_EQ(
                ThrownKind([&] { filesystem->OpenSharedFile(dest.Path(), "bin/run", type, true); }),
                "BadPath");
        }
        EXPECT_FALSE(filesystem->IsExecutableFile(dest.Path(), "bin/run"));
        qrn::testing::TempDir copy;
        EXPECT_EQ(ThrownKind([&] {
                      filesystem->CopyFileBeneath(dest.Path(), copy.Path(), "bin/run", true);
                  }),
                  "BadPath");
    }
}

// The executable check looks at the file itself, never through a link below its folder.
TEST(HostileDestination, ExecutableChecksFollowNoLink) {
    const auto filesystem = MakeFilesystem();
    qrn::testing::TempDir dest;
    qrn::testing::TempDir outside;
    outside.Write("program.sh", "#!/bin/sh\n");
    outside.Write("bin/program", "#!/bin/sh\n");
    fs::create_symlink(outside / "program.sh", dest / "run.sh");
    fs::create_symlink(outside / "bin", dest / "bin");
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "held" : "not held");
        const auto hold = held ? filesystem->HoldFolder(dest.Path()) : nullptr;
        EXPECT_EQ(ThrownKind([&] { filesystem->IsExecutableFile(dest.Path(), "run.sh"); }),
                  "SymbolicLink");
        EXPECT_EQ(ThrownKind([&] { filesystem->IsExecutableFile(dest.Path(), "bin/program"); }),
                  "SymbolicLink");
        EXPECT_EQ(ThrownKind([&] { filesystem->IsExecutableFile(dest.Path(), "../x"); }),
                  "BadPath");
    }
}

// Logs and transfer records are created for their user alone.
TEST(HostileDestination, PrivateFilesAreTheUsersAlone) {
    const auto filesystem = MakeFilesystem();
    qrn::testing::TempDir root;
    const mode_t umask = ::umask(0);
    filesystem->OpenPrivateFile(root.Path(), "logs/Log.1", OpenType::CreateNew)->Write("x", 1);
    filesystem->OpenSharedFile(root.Path(), "package/file", OpenType::CreateNew, true)
        ->Write("x", 1);
    ::umask(umask);
    EXPECT_EQ(fs::status(root / "logs/Log.1").permissions(), fs::owner_read | fs::owner_write);
    EXPECT_EQ(fs::status(root / "package/file").permissions(),
              fs::owner_read | fs::owner_write | fs::group_read | fs::others_read);
}

}  // namespace
}  // namespace qrn::file
