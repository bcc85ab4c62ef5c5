/*
 * Tests how a shell-quoted argument string is split into words and how a bundle's executable is
 * started with them. The launch test writes small bundles whose script records its arguments, so
 * the words are checked as the started program received them.
 */
#include <boost/filesystem.hpp>

#include "qrn/process/posix/SimpleProcessImpl.h"
#include "qrn/testing/TempDir.h"

#include <gtest/gtest.h>

namespace qrn::process::posix {
namespace {

TEST(SimpleProcessTest, SplitsWhatShellQuotingWrote) {
    using Words = std::vector<std::string>;
    struct Case {
        std::string text;
        // nullopt means the text cannot be split, which differs from an empty list of words.
        std::optional<Words> words;
    };
    const std::vector<Case> cases = {
        {"", Words{}},
        {" -package 'P' -name 'N'", Words{"-package", "P", "-name", "N"}},
        {" -name 'it'\\''s'", Words{"-name", "it's"}},
        {" -folder 'a b  c'", Words{"-folder", "a b  c"}},
        {" -x ''", Words{"-x", ""}},
        {" -log 7", Words{"-log", "7"}},
        {" 'a;b' '$(rm -rf /)' '`x`'", Words{"a;b", "$(rm -rf /)", "`x`"}},
        {" 'open", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(SimpleProcessImpl::SplitArguments(c.text), c.words);
    }
}

TEST(SimpleProcessTest, LaunchesTheBundleExecutableWithTheArguments) {
    testing::TempDir dir;
    const std::string out = dir / "args.txt";
    dir.Write("App.app/Contents/Info.plist",
              "<plist><dict><key>CFBundleExecutable</key><string>run</string></dict></plist>");
    // The script's last command sets its exit status: 1 when the first argument is "fail",
    // otherwise 0.
    const std::string script =
        dir.Write("App.app/Contents/MacOS/run",
                  "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + out +
                      "'\n[ \"$1\" != fail ]\n");
    boost::filesystem::permissions(script, boost::filesystem::owner_all);

    SimpleProcessImpl app(dir / "App.app");
    EXPECT_TRUE(app.Launch(true, false, " -name 'it'\\''s' -folder 'a b'"));
    // Read without waiting: launched with true first, the script has already ended, as the exit
    // status check below also relies on.
    EXPECT_EQ(dir.Read("args.txt"), "-name\nit's\n-folder\na b\n");
    EXPECT_FALSE(app.Launch(true, false, " fail"));  // started, but exited with status 1

    SimpleProcessImpl missing(dir / "Missing.app");
    EXPECT_FALSE(missing.Launch(false, false, ""));
    // This property list is readable but names no executable.
    dir.Write("NoExe.app/Contents/Info.plist", "<plist><dict/></plist>");
    EXPECT_FALSE(SimpleProcessImpl(dir / "NoExe.app").Launch(false, false, ""));
}

}  // namespace
}  // namespace qrn::process::posix
