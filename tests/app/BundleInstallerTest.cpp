/*
 * Runs InstallBundleFromArchive on real files in a temporary folder and checks what it leaves on
 * disk. A test lays out an archive and usually a previous install, calls the installer and reads
 * the tree back with Snapshot. An accepted archive must leave the new bundle; a refused one must
 * leave the install folder entry for entry as it was. Ordinary archives are packed by the tar
 * program, while members that tar would not readily write come from HostileArchive through
 * libarchive. An "outside" folder next to the install folder shows whether anything was written
 * through a link.
 */
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include <archive.h>
#include <archive_entry.h>
#include <boost/filesystem.hpp>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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
    // A sorted map makes two snapshots comparable with ==, whatever order the file system lists
    // entries in. Modes and owners are not recorded, so the tests that care about them ask the
    // file system separately.
    std::map<std::string, std::string> entries;
    // A missing root gives an empty map here; the directory iterator below would throw on it.
    if (!fs::exists(fs::symlink_status(root))) return entries;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
        // Lexically: fs::relative would resolve a link to its target's name.
        const std::string relative = it->path().lexically_relative(root).string();
        const fs::file_status status = it->symlink_status();
        if (fs::is_symlink(status)) {
            entries[relative] = "link:" + fs::read_symlink(it->path()).string();
        } else if (fs::is_directory(status)) {
            entries[relative] = "folder";
        } else {
            // Whatever is neither link nor folder is opened and read to its end, so the tree must
            // hold no FIFO: opening one for reading waits for a writer.
            std::ifstream in(it->path().string(), std::ios::binary);
            entries[relative] = "file:" + std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    return entries;
}

// The command passes through the shell, so callers quote names that contain spaces. ASSERT_EQ
// needs a function returning void and leaves only this helper: the test is marked failed, but the
// caller carries on.
void RunShell(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// The install folder, the archive, the "src" folder to pack and the "outside" folder are siblings
// in one temporary folder, which googletest builds anew for each test.
class BundleInstallerTest : public ::testing::Test {
protected:
    std::string Install() const { return dir_ / "install"; }
    std::string Archive() const { return dir_ / "dm.tar.gz"; }

    // What the publisher packs: the program and a resource large enough to span many blocks.
    void WriteNewBundle() const {
        dir_.Write("src/" + kBundle + "/Contents/MacOS/run", "new");
        std::string big;
        // Yields 0, 7919, 5831 and so on, about 155 KB of digits. The sequence repeats only after
        // 10007 values, some 39 KB, which is beyond gzip's 32 KB window, so the archive stays
        // large enough for cutting it in half to lose real data.
        for (int i = 0; i < 40000; ++i) big += std::to_string(i * 7919 % 10007);
        dir_.Write("src/" + kBundle + "/Contents/Resources/big.bin", big);
    }
    void Pack(const std::string& members, const std::string& options = "") const {
        // With -C the member names start below "src". The members are pasted in as they are, so
        // the caller quotes them.
        RunShell("tar -C '" + (dir_ / "src") + "' " + options + " -czf '" + Archive() + "' " +
                 members);
    }
    // Each file answers one question after an install: "run" tells old from new, old-only.txt must
    // be gone after a replacement, and skin.ini must have been carried over.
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
    // The lambdas run inside the loop below, after its cleanup, so each can assume that "src" and
    // "install" are gone and that "outside" holds only keep.txt.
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
             // The install must put a real folder in place of this link. Following it would unpack
             // the bundle into "outside", which the check on keep.txt would show.
             fs::create_symlink(dir_ / "outside", Install() + "/" + kBundle);
         },
         true},
        {"truncated archive",
         [&] {
             WriteNewBundle();
             Pack(bundle);
             // The gzip stream now breaks off in the middle, so the damage may show only after
             // some members have been read; the previous bundle must still be untouched then.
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
             // The transform stores escape.txt as ../../../escape.txt, and -P keeps tar from
             // stripping the leading "../". The three steps lead from unpacked to .staging, to
             // install, to the test folder. Names that do not begin with "escape" stay as they
             // are.
             Pack(bundle + " escape.txt", "-P --transform='s,^escape,../../../escape,'");
             WritePreviousBundle();
         },
         false},
        {"bundle that is a link",
         [&] {
             fs::create_directories(dir_ / "src");
             // The archive then holds a single member, a link bearing the bundle's name, so a
             // check that the name exists is not enough.
             fs::create_symlink(dir_ / "outside", dir_ / ("src/" + kBundle));
             Pack(bundle);
             WritePreviousBundle();
         },
         false},
        {"link in the bundle where the skin goes",
         [&] {
             dir_.Write("src/" + kBundle + "/Contents/MacOS/run", "new");
             // The skin lives in Contents/Resources/skin, so moving the old skin into this bundle
             // would go through the link and land in "outside".
             fs::create_symlink(dir_ / "outside",
                                dir_ / ("src/" + kBundle + "/Contents/Resources"));
             Pack(bundle);
             WritePreviousBundle();
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so the folders are cleared for each. remove_all deletes a
        // link itself, not what it points to. The archive needs no clearing, as tar overwrites it.
        for (const char* folder : {"src", "install", "outside"}) fs::remove_all(dir_ / folder);
        dir_.Write("outside/keep.txt", "outside");
        c.prepare();
        const auto before = Snapshot(Install());
        // Taken from the snapshot and not from the case table: of the cases that install, only the
        // one over a previous bundle has a skin to keep.
        const bool hadSkin = before.count(kBundle + "/" + kSkin + "/skin.ini") != 0;

        bool installed = true;
        // Only InstallError counts as a refusal; an exception of another type escapes and fails
        // the test.
        try {
            InstallBundleFromArchive(Install(), Archive(), kBundle, kSkin);
        } catch (const InstallError&) {
            installed = false;
        }
        EXPECT_EQ(installed, c.installed);
        const auto after = Snapshot(Install());
        // Branches on what happened, not on what was expected, so after a mismatch the remaining
        // checks still fit the state on disk.
        if (installed) {
            // symlink_status looks at the entry itself, so a link left in the bundle's place would
            // not pass as a folder.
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
            // Comparing whole trees also catches a leftover staging folder, not just a changed
            // bundle.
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
    // Sets mode 0755 explicitly, since the file's executable bits are what must survive packing
    // and unpacking. Snapshot does not see modes, hence the separate checks at the end.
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

// One member of an archive written by HostileArchive.
struct Member {
    std::string name;
    mode_t type = AE_IFREG;
    mode_t perm = 0644;
    std::string content;   // a file's bytes
    std::string symlink;   // a symbolic link's target
    std::string hardlink;  // a hard link's target member
};

// The other builders start from this one. Content and both link targets stay empty, which
// HostileArchive takes as "not set".
Member Special(const std::string& name, mode_t type, mode_t perm = 0666) {
    Member member;
    member.name = name;
    member.type = type;
    member.perm = perm;
    return member;
}
Member Folder(const std::string& name, mode_t perm = 0755) { return Special(name, AE_IFDIR, perm); }
Member File(const std::string& name, const std::string& content, mode_t perm = 0644) {
    Member member = Special(name, AE_IFREG, perm);
    member.content = content;
    return member;
}
Member Link(const std::string& name, const std::string& target) {
    Member member = Special(name, AE_IFLNK, 0777);
    member.symlink = target;
    return member;
}
// A hard link is a regular file entry without content. Its target is the full name of another
// member, counted from the archive's root, whereas a symbolic link's target is relative to the
// folder the link is in.
Member HardLink(const std::string& name, const std::string& target) {
    Member member = Special(name, AE_IFREG, 0644);
    member.hardlink = target;
    return member;
}

// A gzip-compressed tar archive with exactly the members given, whatever a tar program would
// make of them: devices, FIFOs, set-user bits, foreign owners and links anywhere.
void HostileArchive(const std::string& path, const std::vector<Member>& members) {
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    for (const Member& m : members) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, m.name.c_str());
        archive_entry_set_filetype(entry, m.type);
        archive_entry_set_perm(entry, m.perm);
        archive_entry_set_uid(entry, 4242);
        archive_entry_set_gid(entry, 4242);
        if (!m.symlink.empty()) archive_entry_set_symlink(entry, m.symlink.c_str());
        if (!m.hardlink.empty()) archive_entry_set_hardlink(entry, m.hardlink.c_str());
        if (m.type == AE_IFCHR || m.type == AE_IFBLK) archive_entry_set_rdev(entry, makedev(1, 3));
        // The size goes into the header, so it must be set before the header is written; members
        // without content get size 0.
        archive_entry_set_size(entry, static_cast<la_int64_t>(m.content.size()));
        // EXPECT rather than ASSERT, so that a failure here still reaches the calls that free the
        // entry and the archive.
        EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << m.name;
        if (!m.content.empty()) archive_write_data(a, m.content.data(), m.content.size());
        archive_entry_free(entry);
    }
    // Closing writes the end of the archive and of the gzip stream; the installer may read the
    // file only after this.
    archive_write_close(a);
    archive_write_free(a);
}

TEST_F(BundleInstallerTest, RefusesHostileArchives) {
    const std::string b = kBundle + "/Contents/";
    // What every archive holds besides its hostile member: a bundle that would install.
    const std::vector<Member> honest = {Folder(kBundle), File(b + "MacOS/run", "new", 0755),
                                        Folder(b + "Resources")};
    struct Case {
        const char* name;
        std::vector<Member> hostile;
    };
    // Link targets count from the link's folder, here Contents: ".." is the bundle and "../.."
    // already the folder that holds it. "Resources/deep/../../../.." goes down two and up four, so
    // it ends in that same folder.
    const std::vector<Case> cases = {
        {"absolute link", {Link(b + "lib", "/etc")}},
        {"relative link out of the bundle", {Link(b + "up", "../../../outside")}},
        {"link to the bundle's own folder's parent", {Link(b + "up", "../..")}},
        // Only names decide, and a link at "Resources/deep" could lead anywhere above.
        {"climb after a name", {Link(b + "x", "Resources/deep/../../../..")}},
        {"link beside the bundle", {Link("loose", "/etc/passwd")}},
        {"hard link to a name outside", {HardLink(b + "h", "../outside/keep.txt")}},
        {"hard link beside the bundle", {File("loose", "x"), HardLink(b + "h", "loose")}},
        {"write through an unpacked link",
         {Link(b + "in", "Resources"), File(b + "in/x.txt", "x")}},
        {"FIFO", {Special(b + "fifo", AE_IFIFO)}},
        {"character device", {Special(b + "null", AE_IFCHR)}},
        {"block device", {Special(b + "disk", AE_IFBLK)}},
        {"set-user bit", {File(b + "MacOS/suid", "#!/bin/sh\n", 04755)}},
        {"set-group folder", {Folder(b + "shared", 02775)}},
        {"absolute name", {File("/tmp/qrn-installer-absolute", "x")}},
        {"name leaving the folder", {File("../../escape.txt", "escaped")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* folder : {"install", "outside"}) fs::remove_all(dir_ / folder);
        dir_.Write("outside/keep.txt", "outside");
        WritePreviousBundle();
        // The hostile members come last, so an installer that unpacked into place while reading
        // would already have replaced the previous bundle when it met them.
        std::vector<Member> members = honest;
        members.insert(members.end(), c.hostile.begin(), c.hostile.end());
        HostileArchive(Archive(), members);
        const auto before = Snapshot(Install());
        EXPECT_THROW(InstallBundleFromArchive(Install(), Archive(), kBundle, kSkin), InstallError);
        EXPECT_EQ(Snapshot(Install()), before);
        EXPECT_EQ(Snapshot(dir_ / "outside"),
                  (std::map<std::string, std::string>{{"keep.txt", "file:outside"}}));
        EXPECT_FALSE(fs::exists(dir_ / "escape.txt"));
        // This path lies outside the temporary folder, so it must not exist before the test runs.
        EXPECT_FALSE(fs::exists("/tmp/qrn-installer-absolute"));
    }
}

// The counterpart to the refusals: symbolic links, one of them climbing with "..", and a hard link
// are all accepted while their targets stay inside the bundle.
TEST_F(BundleInstallerTest, KeepsLinksInsideTheBundleAndRestoresNoOwner) {
    const std::string b = kBundle + "/Contents/";
    HostileArchive(Archive(),
                   {Folder(kBundle), File(b + "MacOS/run", "new", 0755),
                    File(b + "Resources/data", "data", 0640), Link(b + "Current", "Resources"),
                    Link(b + "MacOS/data", "../Resources/data"),
                    HardLink(b + "MacOS/same", b + "Resources/data")});
    fs::create_directories(Install());
    InstallBundleFromArchive(Install(), Archive(), kBundle, "");
    const auto installed = Snapshot(Install());
    EXPECT_EQ(installed.at(b + "Current"), "link:Resources");
    EXPECT_EQ(installed.at(b + "MacOS/data"), "link:../Resources/data");
    // A hard link is indistinguishable from a regular file on disk, so the snapshot shows the
    // bytes of its target, not a "link:" entry.
    EXPECT_EQ(installed.at(b + "MacOS/same"), "file:data");
    for (const char* member : {"MacOS/run", "Resources/data"}) {
        SCOPED_TRACE(member);
        struct stat status {};
        ASSERT_EQ(::stat((Install() + "/" + b + member).c_str(), &status), 0);
        // Owned by whoever installs, never by the archive's 4242.
        EXPECT_EQ(status.st_uid, ::getuid());
        EXPECT_EQ(status.st_gid, ::getgid());
    }
    // The member was packed with 0640, which differs from the 0644 a new file gets under the usual
    // umask of 022, so equality shows that the archive's mode was applied.
    EXPECT_EQ(fs::status(Install() + "/" + b + "Resources/data").permissions(),
              fs::owner_read | fs::owner_write | fs::group_read);
}

TEST_F(BundleInstallerTest, UnpacksTheArchiveThatWasChecked) {
    WriteNewBundle();
    Pack("'" + kBundle + "'");
    const std::string swapped = dir_ / "swapped.tar.gz";
    // The replacement is a valid archive with the same bundle name, so unpacking it would succeed
    // and be noticed only through "swapped" in the program file.
    HostileArchive(swapped,
                   {Folder(kBundle), File(kBundle + "/Contents/MacOS/run", "swapped", 0755)});
    WritePreviousBundle();
    bool checked = false;
    // Between the check and the unpacking, another archive takes the checked one's name.
    InstallBundleFromArchive(Install(), Archive(), kBundle, kSkin, [&](int fd) {
        char head[2] = {};
        // pread takes its own offset and leaves the descriptor's position alone, so this look does
        // not disturb the installer's reading.
        ASSERT_EQ(::pread(fd, head, sizeof head, 0), 2);
        EXPECT_EQ(static_cast<unsigned char>(head[0]), 0x1f);  // gzip
        checked = true;
        // rename changes only what the name refers to; a descriptor already open keeps the
        // original file. Opening the archive again by name would get the swapped one.
        fs::rename(swapped, Archive());
    });
    // Without this, the test would also pass if the callback had never run and nothing had been
    // swapped.
    EXPECT_TRUE(checked);
    EXPECT_EQ(Snapshot(Install()).at(kBundle + "/Contents/MacOS/run"), "file:new");
}

TEST_F(BundleInstallerTest, RefusesAnArchiveThatIsALinkOrNotAFile) {
    WriteNewBundle();
    Pack("'" + kBundle + "'");
    const std::string link = dir_ / "link.tar.gz";
    // The link leads to a good archive, so being a link is the only reason to refuse it.
    fs::create_symlink(Archive(), link);
    const std::string fifo = dir_ / "fifo.tar.gz";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& archive : {link, fifo, std::string(dir_ / "missing.tar.gz")}) {
        SCOPED_TRACE(archive);
        WritePreviousBundle();
        const auto before = Snapshot(Install());
        // A FIFO would block an open without O_NONBLOCK: this returns at once.
        EXPECT_THROW(InstallBundleFromArchive(Install(), archive, kBundle, kSkin), InstallError);
        EXPECT_EQ(Snapshot(Install()), before);
    }
}

}  // namespace
}  // namespace qrn::updater::posix
