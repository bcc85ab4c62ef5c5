/*
 * Exercises Filesystem against real files in temporary folders: deleting, opening, measuring,
 * copying, walking, classifying and locking. The fixture gives each test its own Filesystem and
 * folder, while the table-driven tests for pruning and emptiness also make a new root per row.
 * Expected failures are compared by exception kind, and many tests look at the disk afterwards to
 * see that a refused call changed nothing or that a successful one had its effect. Several tests
 * depend on the order of their calls, because a later call meets the state an earlier one left.
 */
#include <algorithm>
#include <fstream>

#include <boost/filesystem/operations.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "qrn/file/Filesystem.h"
#include "qrn/file/SharedFile.h"
#include "qrn/testing/TempDir.h"

#include <gtest/gtest.h>

#include "OperationContext.h"
#include "TestHelpers.h"

namespace qrn::file {
namespace {

namespace fs = boost::filesystem;
using testing::ThrownKind;

class FilesystemTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so nothing on disk or in the lock
    // context carries over between tests.
    std::shared_ptr<Filesystem> filesystem_ = MakeFilesystem();
    qrn::testing::TempDir dir_;
};

TEST_F(FilesystemTest, DeleteSharedFilePrunesEmptiedParents) {
    struct Case {
        std::string name;
        std::vector<std::string> files;      // created below the root
        std::string deleted;                 // relative path handed to DeleteSharedFile
        bool result;                         // expected return value
        std::vector<std::string> remaining;  // must exist afterwards
        std::vector<std::string> removed;    // must not exist afterwards
    };
    // In the first row, deleting f empties z, then y, then x, so all three folders go. In the
    // second, y still holds keep, so pruning removes z and stops there. In the last, the file does
    // not exist: the answer is false instead of an exception, and g keeps x/y in place.
    const std::vector<Case> cases = {
        {"whole chain", {"x/y/z/f"}, "x/y/z/f", true, {""}, {"x"}},
        {"stops at sibling", {"x/y/z/f", "x/y/keep"}, "x/y/z/f", true, {"x/y/keep"}, {"x/y/z"}},
        {"hidden file counts", {"x/y/z/f", "x/.hidden"}, "x/y/z/f", true, {"x/.hidden"}, {"x/y"}},
        {"file at root", {"f", "other"}, "f", true, {"other"}, {"f"}},
        {"leading slash", {"x/f"}, "/x/f", true, {""}, {"x"}},
        {"missing file still prunes", {"x/y/g"}, "x/y/f", false, {"x/y/g"}, {"x/y/f"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new root for each row matters because a file left by an earlier row would count as a
        // sibling and stop the pruning.
        qrn::testing::TempDir root;
        for (const auto& f : c.files) root.Write(f, "data");
        EXPECT_EQ(filesystem_->DeleteSharedFile(root.Path(), c.deleted, true), c.result);
        for (const auto& r : c.remaining) EXPECT_TRUE(fs::exists(root / r)) << r;
        for (const auto& r : c.removed) EXPECT_FALSE(fs::exists(root / r)) << r;
        // Pruning ends below the root: the root folder stays even when the deletion has emptied
        // it.
        EXPECT_TRUE(fs::is_directory(root.Path()));
    }
}

TEST_F(FilesystemTest, RelativePathsMayNotLeaveTheRoot) {
    dir_.Write("outside/victim", "keep me");
    const std::string root = dir_ / "root";
    fs::create_directories(root);
    // Both paths would reach the real victim file if they were followed: the first goes up one
    // level from root, the second goes down into a and then up two. The last check can therefore
    // tell a refusal from a harmless miss.
    EXPECT_EQ(ThrownKind([&] { filesystem_->DeleteSharedFile(root, "../outside/victim", true); }),
              "BadPath");
    EXPECT_EQ(ThrownKind([&] {
                  filesystem_->OpenSharedFile(root, "a/../../outside/victim",
                                              OpenType::OpenOrCreate, true);
              }),
              "BadPath");
    EXPECT_EQ(dir_.Read("outside/victim"), "keep me");
}

TEST_F(FilesystemTest, IsEmptyWithHiddenEntries) {
    struct Case {
        std::string name;
        std::vector<std::string> files;
        std::vector<std::string> folders;
        bool skipHidden;
        bool empty;
    };
    // With skipHidden set, a hidden folder is neither counted nor entered, so .git/config leaves
    // the root empty although config itself has a visible name. A visible folder counts as an
    // entry even when nothing is in it.
    const std::vector<Case> cases = {
        {"nothing", {}, {}, false, true},
        {"only hidden file, skipped", {".hidden"}, {}, true, true},
        {"only hidden file, counted", {".hidden"}, {}, false, false},
        {"visible file inside hidden folder is not visited", {".git/config"}, {}, true, true},
        {"visible file", {"a"}, {}, true, false},
        {"empty visible folder", {}, {"sub"}, true, false},
        {"hidden and visible", {".hidden", "b"}, {}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qrn::testing::TempDir root;
        for (const auto& f : c.files) root.Write(f, "x");
        for (const auto& f : c.folders) fs::create_directories(root / f);
        EXPECT_EQ(filesystem_->IsEmpty(root.Path(), c.skipHidden), c.empty);
    }
    // A missing folder is an error, not an empty folder.
    EXPECT_EQ(ThrownKind([&] { filesystem_->IsEmpty(dir_ / "missing", false); }), "NotFound");
}

TEST_F(FilesystemTest, GetFileSizeErrors) {
    dir_.Write("file", std::string(1234, 'a'));
    fs::create_directories(dir_ / "folder");
    fs::create_symlink(dir_ / "file", dir_ / "link");
    EXPECT_EQ(filesystem_->GetFileSize(dir_ / "file"), 1234u);
    // The size is that of the link's target, not the length of the path stored in the link.
    EXPECT_EQ(filesystem_->GetFileSize(dir_ / "link"), 1234u);
    EXPECT_EQ(ThrownKind([&] { filesystem_->GetFileSize(dir_ / "folder"); }), "BadPath");
    EXPECT_EQ(ThrownKind([&] { filesystem_->GetFileSize(dir_ / "missing"); }), "NotFound");
    // The NoThrow variant answers 0 for failures, so a caller cannot tell a missing file or a
    // folder from an empty file by the result alone.
    EXPECT_EQ(filesystem_->GetFileSizeNoThrow(dir_ / "missing"), 0u);
    EXPECT_EQ(filesystem_->GetFileSizeNoThrow(dir_ / "folder"), 0u);
    EXPECT_EQ(filesystem_->GetFileSizeNoThrow(dir_ / "file"), 1234u);
}

TEST_F(FilesystemTest, DeleteKinds) {
    dir_.Write("tree/a/b", "x");
    dir_.Write("single", "x");
    // The second argument allows deleting a folder with its contents. Without it, a folder that is
    // not empty is refused with InUse and its files stay, which the next line checks before the
    // recursive call removes the tree.
    EXPECT_EQ(ThrownKind([&] { filesystem_->Delete(dir_ / "tree", false, true); }), "InUse");
    EXPECT_TRUE(fs::exists(dir_ / "tree/a/b"));
    EXPECT_TRUE(filesystem_->Delete(dir_ / "tree", true, true));
    EXPECT_FALSE(fs::exists(dir_ / "tree"));
    // The tree is already gone here, so the answer is false: deleting something missing does not
    // throw.
    EXPECT_FALSE(filesystem_->Delete(dir_ / "tree", true, false));
    EXPECT_TRUE(filesystem_->DeleteFromPath(dir_.Path(), "single", false, false));
    EXPECT_FALSE(filesystem_->Delete(dir_ / "single", false, false));
}

TEST_F(FilesystemTest, DirectoriesAndExistence) {
    // The Add calls return true only when they made something, so repeating one gives false.
    // Establish instead answers whether the folder is there at the end, and gives true for a/b/c,
    // which already exists, as well as for the new d/e.
    EXPECT_TRUE(filesystem_->AddDirectory(dir_ / "one"));
    EXPECT_FALSE(filesystem_->AddDirectory(dir_ / "one"));
    // AddDirectory makes one level only; AddDirectories below makes the missing parents too.
    EXPECT_EQ(ThrownKind([&] { filesystem_->AddDirectory(dir_ / "no/parent"); }), "NotFound");
    EXPECT_TRUE(filesystem_->AddDirectoryToPath(dir_.Path(), "/two"));
    EXPECT_TRUE(filesystem_->AddDirectories(dir_ / "a/b/c"));
    EXPECT_FALSE(filesystem_->AddDirectories(dir_ / "a/b/c"));
    EXPECT_TRUE(filesystem_->Establish(dir_ / "a/b/c"));
    EXPECT_TRUE(filesystem_->Establish(dir_ / "d/e"));
    EXPECT_TRUE(fs::is_directory(dir_ / "d/e"));

    dir_.Write("file", "x");
    EXPECT_EQ(ThrownKind([&] { filesystem_->AddDirectories(dir_ / "file/sub"); }), "BadPath");
    EXPECT_FALSE(filesystem_->EstablishNoThrow(dir_ / "file/sub"));

    EXPECT_TRUE(filesystem_->Exists(dir_ / "file"));
    EXPECT_FALSE(filesystem_->Exists(dir_ / "missing"));
    // A path that runs through a regular file counts as not existing, although AddDirectories
    // reports BadPath for the same kind of path.
    EXPECT_FALSE(filesystem_->Exists(dir_ / "file/below"));
    EXPECT_TRUE(filesystem_->ExistsNoThrow(dir_ / "a/b"));
    // Both spellings reduce to a/b/c. If one side is missing, the comparison gives false, while
    // GetCanonicalPath throws NotFound for the same path.
    EXPECT_TRUE(filesystem_->CanonicalEquals(dir_ / "a/b/../b/c", dir_ / "a/./b/c"));
    EXPECT_FALSE(filesystem_->CanonicalEquals(dir_ / "a", dir_ / "missing"));
    EXPECT_EQ(ThrownKind([&] { filesystem_->GetCanonicalPath(dir_ / "missing"); }), "NotFound");
}

TEST_F(FilesystemTest, CopyAndSymlink) {
    dir_.Write("src/file", "content");
    dir_.Write("src/folder/inner", "x");
    filesystem_->Copy(dir_ / "src/file", dir_ / "copy", true);
    EXPECT_EQ(dir_.Read("copy"), "content");
    EXPECT_EQ(ThrownKind([&] { filesystem_->Copy(dir_ / "src/file", dir_ / "copy", false); }),
              "InUse");

    // Copying a folder makes just the folder, without its contents; a caller that wants the whole
    // tree must walk it.
    filesystem_->Copy(dir_ / "src/folder", dir_ / "folder-copy", false);
    EXPECT_TRUE(fs::is_directory(dir_ / "folder-copy"));
    EXPECT_FALSE(fs::exists(dir_ / "folder-copy/inner"));

    filesystem_->Symlink(dir_ / "src/file", dir_ / "link");
    EXPECT_TRUE(fs::is_symlink(dir_ / "link"));
    filesystem_->Copy(dir_ / "link", dir_ / "link-copy", false);
    EXPECT_TRUE(fs::is_symlink(dir_ / "link-copy"));
    // The link is copied as a link with the same target, so the copy still points at src/file and
    // not at a copied file.
    EXPECT_EQ(fs::read_symlink(dir_ / "link-copy"), fs::path(dir_ / "src/file"));
    EXPECT_EQ(ThrownKind([&] { filesystem_->Symlink(dir_ / "src/file", dir_ / "link"); }), "InUse");
    EXPECT_EQ(ThrownKind([&] { filesystem_->Copy(dir_ / "missing", dir_ / "x", false); }),
              "NotFound");
}

TEST_F(FilesystemTest, IsHidden) {
    dir_.Write(".dot", "x");
    dir_.Write("plain", "x");
    EXPECT_TRUE(filesystem_->IsHidden(dir_ / ".dot"));
    // A name starting with a dot is enough, so the file need not exist. Any other name needs a
    // look at the disk, which is why the missing plain name below throws.
    EXPECT_TRUE(filesystem_->IsHidden(dir_ / ".not-there"));
    EXPECT_FALSE(filesystem_->IsHidden(dir_ / "plain"));
    EXPECT_EQ(ThrownKind([&] { filesystem_->IsHidden(dir_ / "missing"); }), "NotFound");
}

TEST_F(FilesystemTest, IsExecutableFile) {
    struct Case {
        std::string name, content;
        bool executable;
    };
    std::ifstream trueBinary("/bin/true", std::ios::binary);
    // The extra parentheses around the first iterator are needed: without them the line would
    // declare a function instead of a string.
    const std::string elf((std::istreambuf_iterator<char>(trueBinary)),
                          std::istreambuf_iterator<char>());
    // An empty read would turn the "program" row into a second "empty" row with the opposite
    // expectation, so the test stops here.
    ASSERT_FALSE(elf.empty());
    const std::vector<Case> cases = {
        {"plain.sh", "no shebang, just text", true},
        {"program", elf, true},
        {"script", "#!/bin/sh\necho hello\n", true},
        {"notes.txt", "just some words\n", false},
        // A name that would change a command line must not matter.
        {"it's; touch pwned", "plain words\n", false},
        {"empty", "", false},
        {"one byte", "#", false},
        // A program signature alone is not enough: the type must be an executable one.
        {"shared object",
         std::string("\x7F"
                     "ELF\x02\x01\x01",
                     7) +
             std::string(57, '\0'),
         false},
        {"zip", "PK\x03\x04 not a program", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir_.Write("sub/" + c.name, c.content);
        EXPECT_EQ(filesystem_->IsExecutableFile(dir_ / "sub", c.name), c.executable);
    }
    // The path is relative, so this looks in the working directory, where a shell given the odd
    // file name above would have created the file.
    EXPECT_FALSE(fs::exists("pwned"));
    // Neither a folder nor a named pipe is a program, and neither may block the check.
    fs::create_directories(dir_ / "sub/folder");
    EXPECT_FALSE(filesystem_->IsExecutableFile(dir_ / "sub", "folder"));
    // Opening a pipe for reading normally waits for a writer, and there is none here, so a check
    // that opened it that way would hang the test.
    ASSERT_EQ(mkfifo((dir_ / "sub/pipe").c_str(), 0600), 0);
    EXPECT_FALSE(filesystem_->IsExecutableFile(dir_ / "sub", "pipe"));
    // The .sh ending does not replace the check that the file exists.
    EXPECT_EQ(ThrownKind([&] { filesystem_->IsExecutableFile(dir_.Path(), "missing.sh"); }),
              "NotFound");
}

TEST_F(FilesystemTest, IteratorWalksAndSkips) {
    dir_.Write("a/1", "x");
    dir_.Write("b/2", "x");
    dir_.Write("c", "x");
    std::vector<std::string> seen;
    for (DirectoryIterator it = filesystem_->Iterator(dir_.Path()); !it.End(); ++it) {
        const std::string entry = *it;
        // Cuts off the root and the slash after it, so that root/a/1 becomes a/1.
        seen.push_back(entry.substr(dir_.Path().size() + 1));
        if (entry == dir_ / "b") {
            EXPECT_TRUE(it.IsDirectory());
            // Skip keeps the walk out of the current folder: b itself has been seen, but b/2 must
            // not appear in the result.
            it.Skip();
        }
        if (entry == dir_ / "c") {
            EXPECT_TRUE(it.IsRegularFile());
        }
    }
    // Directory entries come in no guaranteed order, so the list is sorted before it is compared.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "a/1", "b", "c"}));
    EXPECT_EQ(ThrownKind([&] { filesystem_->Iterator(dir_ / "c"); }), "BadPath");
}

TEST_F(FilesystemTest, LockedOperationsShareOneContext) {
    const auto context = filesystem_->GetOperationContext(dir_.Path());
    ASSERT_NE(context, nullptr);
    // The context belongs to the Filesystem and does not depend on the path, so locked operations
    // on unrelated folders also exclude each other.
    EXPECT_EQ(filesystem_->GetOperationContext("/elsewhere"), context);
    const auto locked = filesystem_->OpenSharedFile(dir_.Path(), "f", OpenType::OpenOrCreate, true);
    const auto unlocked =
        filesystem_->OpenSharedFile(dir_.Path(), "g", OpenType::OpenOrCreate, false);
    EXPECT_EQ(locked->GetContext(), context);
    // A file opened without locking carries no context at all, so code using GetContext must
    // expect null.
    EXPECT_EQ(unlocked->GetContext(), nullptr);
    // Recursive: a locked operation runs while the same thread holds the lock.
    OperationLock hold(context);
    dir_.Write("h", "x");
    // The last argument asks for the lock that this thread already holds; with a lock that is not
    // recursive, the call would not return.
    EXPECT_TRUE(filesystem_->Delete(dir_ / "h", false, true));
}

TEST_F(FilesystemTest, AvailableSpace) {
    EXPECT_GT(filesystem_->GetAvailableSpace(dir_.Path()), 0u);
    EXPECT_EQ(ThrownKind([&] { filesystem_->GetAvailableSpace(dir_ / "missing"); }), "NotFound");
}

}  // namespace
}  // namespace qrn::file
