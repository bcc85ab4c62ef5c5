#include <boost/filesystem/operations.hpp>

#include "qrn/file/posix/Shell.h"
#include "qrn/testing/TempDir.h"

#include <gtest/gtest.h>

#include "TestHelpers.h"

namespace qrn::file {
namespace {

using posix::Shell;
using testing::ThrownKind;

TEST(ShellTest, EscapeQuotesEmbeddedApostrophes) {
    EXPECT_EQ(Shell::Escape("i's"), "'i'\\''s'");
    EXPECT_EQ(Shell::Escape(""), "''");
    EXPECT_EQ(Shell::Escape("''"), "''\\'''\\'''");
}

// Whatever the text, the shell sees exactly one word equal to it.
TEST(ShellTest, EscapedTextReachesTheCommandUnchanged) {
    qrn::testing::TempDir dir;
    const std::string marker = dir / "ran";
    const std::vector<std::string> texts = {
        "plain",
        "two words",
        "it's",
        "$(touch " + marker + ")",
        "`touch " + marker + "`",
        "'; touch " + marker + "; echo '",
        "a\"b\\c$HOME*?[x]{y}~!#&|<>",
        "line\nbreak",
        "-n",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        const std::string output =
            Shell::Execute<InaccessibleException>("printf '%s|' " + Shell::Escape(text), 0);
        EXPECT_EQ(output, text + "|");
    }
    EXPECT_FALSE(boost::filesystem::exists(marker));
}

TEST(ShellTest, ExecuteRetriesThenThrows) {
    qrn::testing::TempDir dir;
    const std::string counter = Shell::Escape(dir / "count");
    // Each run appends a line, so the number of runs can be counted afterwards.
    const std::string failing = "echo run >> " + counter + "; false";
    EXPECT_EQ(ThrownKind([&] { Shell::Execute<InaccessibleException>(failing, 2); }),
              "Inaccessible");
    EXPECT_EQ(dir.Read("count"), "run\nrun\nrun\n");

    // Fails twice, then succeeds on the third run.
    const std::string flaky =
        "echo run >> " + counter + "; test $(wc -l < " + counter + ") -ge 6 && echo done";
    EXPECT_EQ(Shell::Execute<InaccessibleException>(flaky, 2), "done\n");
    EXPECT_EQ(ThrownKind([&] { Shell::Execute<UnknownException>("exit 3", 0); }), "Unknown");
}

}  // namespace
}  // namespace qrn::file
