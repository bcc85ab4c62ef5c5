#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include <boost/filesystem.hpp>
#include <unistd.h>

#include "qrn/testing/TempDir.h"
#include "qrn/updater/posix/BundleInstaller.h"

#include <gtest/gtest.h>

namespace qrn::updater::posix {
namespace {

namespace fs = boost::filesystem;

const std::string kBundle = "Lumivo Update.app";
const std::string kSkin = "Contents/Resources/skin";

// Every entry below `root` (links not followed): relative path to "file:<bytes>", "link:<target>"
// or "folder".
std::map<std::string, std::string> Snapshot(const std::string& root) {
    std::map<std::string, std::string> entries;
    if (!fs::exists(fs::symlink_status(root))) return entries;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
        const std::string relative = fs::relative(it->path(), root).string();
        const fs::file_status status = it->symlink_status();
        if (fs::is_symlink(status)) {
            entries[relative] = "link:" + fs::read_symlink(it->path()).string();
        } else if (fs::is_directory(status)) {
            entries[relative] = "folder";
        } else {
            std::ifstream in(it->path().string(), std::ios::binary);
            entries[relative] = "file:" + std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    return entries;
}

void RunShell(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

class BundleInstallerTest : public ::testing::Test {
protected:
    std::string Install() const { return dir_ / "install"; }
    std::string Archive() const { return dir_ / "dm.tar.gz"; }

    // What the publisher packs: the program and a resource large enough to span many blocks.
    void WriteNewBundle() const {
        dir_.Write("src/" + kBundle + "/Contents/MacOS/run", "new");
        std::string big;
        for (int i = 0; i < 40000; ++i) big += std::to_string(i * 7919 % 10007);
        dir_.Write("src/" + kBundle + "/Contents/Resources/big.bin", big);
    }
    void Pack(const std::string& members, const std::string& options = "") const {
        RunShell("tar -C '" + (dir_ / "src") + "' " + options + " -czf '" + Archive() + "' " +
                 members);
    }
    void WritePreviousBundle() const {
        dir_.Write("install/" + kBundle + "/Contents/MacOS/run", "old");
        dir_.Write("install/" + kBundle + "/Contents/Resources/old-only.txt", "old");
        dir_.Write("install/" + kBundle + "/" + kSkin + "/skin.ini", "skin = blue\n");
    }

    testing::TempDir dir_;
};

TEST_F(BundleInstallerTest, ReplacesTheBundleOnlyWhenTheWholeArchiveUnpacked) {
    const std::string bundle = "'" + kBundle + "'";
    struct Case {
        const char* name;
        std::function<void()> prepare;  // writes the archive and what is installed before
        bool installed;
    };
    const std::vector<Case> cases = {
        {"over a previous install",
         [&] {
             WriteNewBundle();
             Pack(bundle);
             WritePreviousBundle();
         },
         true},
        {"into an empty folder",
         [&] {
             WriteNewBundle();
             Pack(bundle);
             fs::create_directories(Install());
         },
         true},
        {"over a link planted where the bundle goes",
         [&] {
             WriteNewBundle();
             Pack(bundle);
             fs::create_directories(Install());
             fs::create_symlink(dir_ / "outside", Install() + "/" + kBundle);
         },
         true},
        {"truncated archive",
         [&] {
             WriteNewBundle();
             Pack(bundle);
             fs::resize_file(Archive(), fs::file_size(Archive()) / 2);
             WritePreviousBundle();
         },
         false},
        {"archive without the bundle",
         [&] {
             dir_.Write("src/readme.txt", "no program here");
             Pack("readme.txt");
             WritePreviousBundle();
         },
         false},
        {"member leaving the folder",
         [&] {
             // Unpacked below install/.staging/unpacked, this name would reach the test folder.
             WriteNewBundle();
             dir_.Write("src/escape.txt", "escaped");
             Pack(bundle + " escape.txt", "-P --transform='s,^escape,../../../escape,'");
             WritePreviousBundle();
         },
         false},
        {"bundle that is a link",
         [&] {
             fs::create_directories(dir_ / "src");
             fs::create_symlink(dir_ / "outside", dir_ / ("src/" + kBundle));
             Pack(bundle);
             WritePreviousBundle();
         },
         false},
        {"link in the bundle where the skin goes",
         [&] {
             dir_.Write("src/" + kBundle + "/Contents/MacOS/run", "new");
             fs::create_symlink(dir_ / "outside",
                                dir_ / ("src/" + kBundle + "/Contents/Resources"));
             Pack(bundle);
             WritePreviousBundle();
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* folder : {"src", "install", "outside"}) fs::remove_all(dir_ / folder);
        dir_.Write("outside/keep.txt", "outside");
        c.prepare();
        const auto before = Snapshot(Install());
        const bool hadSkin = before.count(kBundle + "/" + kSkin + "/skin.ini") != 0;

        bool installed = true;
        try {
            InstallBundleFromArchive(Install(), Archive(), kBundle, kSkin);
        } catch (const InstallError&) {
            installed = false;
        }
        EXPECT_EQ(installed, c.installed);
        const auto after = Snapshot(Install());
        if (installed) {
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(Install() + "/" + kBundle)));
            EXPECT_EQ(after.at(kBundle + "/Contents/MacOS/run"), "file:new");
            EXPECT_EQ(after.count(kBundle + "/Contents/Resources/big.bin"), 1u);
            // A replacement, not an overlay: only the skin moves over.
            EXPECT_EQ(after.count(kBundle + "/Contents/Resources/old-only.txt"), 0u);
            EXPECT_EQ(after.count(kBundle + "/" + kSkin + "/skin.ini"), hadSkin ? 1u : 0u);
            // Nothing but the bundle is left: no staging folder, no previous bundle.
            EXPECT_EQ(std::distance(fs::directory_iterator(Install()), fs::directory_iterator()),
                      1);
        } else {
            EXPECT_EQ(after, before);
        }
        EXPECT_EQ(Snapshot(dir_ / "outside"),
                  (std::map<std::string, std::string>{{"keep.txt", "file:outside"}}));
        EXPECT_FALSE(fs::exists(dir_ / "escape.txt"));
    }
}

TEST_F(BundleInstallerTest, HelperProgramsStayExecutable) {
    // The proxy auto-configuration helper travels in Contents/Helpers and must still run.
    const std::string helper = "/Contents/Helpers/qrn-pac-eval";
    WriteNewBundle();
    dir_.Write("src/" + kBundle + helper, "#!/bin/sh\necho DIRECT\n");
    fs::permissions(dir_ / ("src/" + kBundle + helper), fs::owner_all | fs::group_read |
                                                            fs::group_exe | fs::others_read |
                                                            fs::others_exe);
    Pack("'" + kBundle + "'");
    WritePreviousBundle();
    InstallBundleFromArchive(Install(), Archive(), kBundle, kSkin);
    const std::string installed = Install() + "/" + kBundle + helper;
    EXPECT_EQ(Snapshot(Install()).at(kBundle + helper), "file:#!/bin/sh\necho DIRECT\n");
    EXPECT_NE(fs::status(installed).permissions() & fs::owner_exe, 0);
    EXPECT_EQ(::access(installed.c_str(), X_OK), 0);
}

}  // namespace
}  // namespace qrn::updater::posix
