/*
 * Checks the path helpers on plain strings, without creating files. Join yields an absolute path
 * below its base, while the other operations work on the text of the path alone.
 */
#include <boost/filesystem/operations.hpp>

#include "qrn/common/Path.h"

#include <gtest/gtest.h>

namespace qrn::file {
namespace {

TEST(PathTest, JoinResolvesAgainstAbsoluteBase) {
    const std::string cwd = boost::filesystem::current_path().string();
    struct Case {
        std::string base, relative, expected;
    };
    // Leading slashes in the second part do not restart at the root, and a relative base hangs
    // below the current directory.
    const std::vector<Case> cases = {
        {"/a", "/b/c", "/a/b/c"},     {"/base", "", "/base"}, {"/base", "///x", "/base/x"},
        {"rel", "x", cwd + "/rel/x"}, {"/a/", "b", "/a/b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base + " + " + c.relative);
        EXPECT_EQ(Path::Join(c.base, c.relative), c.expected);
    }
}

TEST(PathTest, ElementOperations) {
    EXPECT_EQ(Path::MakeRelative("///"), "");
    EXPECT_EQ(Path::MakeRelative("//a/b"), "a/b");
    EXPECT_EQ(Path::Parent("single"), "");
    EXPECT_EQ(Path::Parent("/a/b.txt"), "/a");
    EXPECT_EQ(Path::Leaf("/a/b.txt"), "b.txt");
    EXPECT_EQ(Path::Extension("/a/b.tar.gz"), ".gz");
    EXPECT_EQ(Path::Extension("/a/b"), "");
    EXPECT_EQ(Path::Append("/a", "b/c"), "/a/b/c");
    // Unlike Join, Append leaves a relative path relative.
    EXPECT_EQ(Path::Append("a", "/b"), "a/b");
}

TEST(PathTest, SanitizeTouchesOnlyDoubleSlashRootNames) {
    // Boost reads //net as a root name without a root directory; the added slash supplies it.
    EXPECT_EQ(Path::Sanitize("//net"), "//net/");
    EXPECT_EQ(Path::Sanitize("//net/x"), "//net/x");
    EXPECT_EQ(Path::Sanitize("/a//b"), "/a//b");
    EXPECT_EQ(Path::Sanitize("rel/x"), "rel/x");
    EXPECT_EQ(Path::Absolute("/x/y"), "/x/y");
    EXPECT_TRUE(Path::Initialize());
}

}  // namespace
}  // namespace qrn::file
