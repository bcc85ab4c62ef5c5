#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "qrn/testing/ChildProcess.h"
#include "qrn/testing/TempDir.h"
#include "qrn/testing/TestNode.h"

#include <gtest/gtest.h>

#include "InstallLayout.h"

namespace qrn::testing {
namespace {

namespace fs = boost::filesystem;

std::vector<std::string> Words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// The build tree installed into a temp prefix, used as a consumer would: its own programs
// publish a package, and the example program, built against the prefix, downloads it from a
// node on 127.0.0.1.
class InstallTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(InstallInto(prefix.Path()), ""); }

    std::string Prefixed(const std::string& relative) const { return prefix / relative; }

    // Publishes a few files with the installed qrn-pack into a document root that `node`
    // serves, as partner "partner", package "example".
    void PublishOnNode() {
        source.Write("run.sh", "#!/bin/sh\necho example\n");
        source.Write("data/blob.bin", std::string(150000, 'q'));
        source.Write("data/empty.txt", "");
        const std::vector<std::string> args = {
            "--partner",     "partner",
            "--package",     "example",
            "--version",     "1.0",
            "--name",        "example",
            "--chunk-size",  "65536",
            "--run",         "run.sh",
            "--node",        "127.0.0.1:" + std::to_string(node.Port()),
            "--geo-country", "SE",
            "--current",     "--out",
            docroot.Path(),  source.Path()};
        const std::string pack = Prefixed(QRN_INSTALL_BINDIR "/qrn-pack");
        const RunResult result = RunToEnd(pack, args, {});
        ASSERT_EQ(result.exitCode, 0) << Describe(pack, args, result);
        node.ServeFolder(docroot.Path());
    }

    // Runs the example program and checks that it delivered the published files.
    void ExpectDownloads(const std::string& program) {
        ASSERT_NO_FATAL_FAILURE(PublishOnNode());
        TempDir data;
        const std::vector<std::string> args = {"127.0.0.1:" + std::to_string(node.Port()),
                                               "partner", "example", dest / "into"};
        const RunResult result = RunToEnd(program, args, {{"XDG_DATA_HOME", data.Path()}});
        ASSERT_EQ(result.exitCode, 0) << Describe(program, args, result);
        EXPECT_NE(result.out.find("completed into"), std::string::npos) << result.out;
        EXPECT_EQ(FilesBelow(dest / "into"), FilesBelow(source.Path()));
        for (const std::string& file : FilesBelow(source.Path())) {
            SCOPED_TRACE(file);
            EXPECT_EQ(dest.Read("into/" + file), source.Read(file));
        }
    }

    TempDir prefix;
    TempDir source;
    TempDir docroot;
    TempDir dest;
    TestNode node;
};

TEST_F(InstallTest, InstallsTheLibraryAndProgramsOnly) {
    // No updater, test support or GoogleTest: exactly the library and the programs.
    EXPECT_EQ(FilesBelow(prefix.Path()), InstallLayout::AllFiles());
    for (const std::string& program : InstallLayout::ProgramFiles()) {
        SCOPED_TRACE(program);
        EXPECT_EQ(fs::status(Prefixed(program)).permissions() & fs::owner_exe, fs::owner_exe);
    }
}

TEST_F(InstallTest, ConsumerBuiltWithTheCMakePackageDownloadsAPackage) {
    TempDir build;
    const std::vector<std::string> configure = {
        "-S", QRN_SOURCE_DIR "/examples", "-B", build.Path(), "-G", QRN_GENERATOR,
        "-DCMAKE_MAKE_PROGRAM=" QRN_MAKE_PROGRAM, "-DCMAKE_CXX_COMPILER=" QRN_CXX,
        "-DCMAKE_BUILD_TYPE=" QRN_BUILD_TYPE, "-DCMAKE_PREFIX_PATH=" + prefix.Path(),
        // Nothing from this machine's default prefixes or the user's package registry.
        "-DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF"};
    RunResult result = RunToEnd(QRN_CMAKE, configure, {});
    ASSERT_EQ(result.exitCode, 0) << Describe(QRN_CMAKE, configure, result);
    // The package configuration that was read is the installed one.
    std::ifstream cache(build / "CMakeCache.txt");
    std::ostringstream text;
    text << cache.rdbuf();
    EXPECT_NE(text.str().find("qrn_DIR:PATH=" + Prefixed(QRN_INSTALL_LIBDIR "/cmake/qrn")),
              std::string::npos);

    const std::vector<std::string> compile = {"--build", build.Path()};
    result = RunToEnd(QRN_CMAKE, compile, {});
    ASSERT_EQ(result.exitCode, 0) << Describe(QRN_CMAKE, compile, result);
    ExpectDownloads(build / "qrn-fetch");
}

TEST_F(InstallTest, ConsumerBuiltWithPkgConfigDownloadsAPackage) {
    const std::map<std::string, std::string> env = {
        {"PKG_CONFIG_PATH", Prefixed(QRN_INSTALL_LIBDIR "/pkgconfig")}};
    const std::vector<std::string> query = {"--cflags", "--libs", "qrn"};
    const RunResult flags = RunToEnd(QRN_PKG_CONFIG, query, env);
    ASSERT_EQ(flags.exitCode, 0) << Describe(QRN_PKG_CONFIG, query, flags);
    const std::vector<std::string> words = Words(flags.out);

    // The prefix is found from the file's own folder, wherever the tree was installed.
    std::string includeDir;
    std::string libDir;
    for (const std::string& word : words) {
        if (word.rfind("-I", 0) == 0 && includeDir.empty()) includeDir = word.substr(2);
        if (word.rfind("-L", 0) == 0 && libDir.empty()) libDir = word.substr(2);
    }
    ASSERT_FALSE(includeDir.empty()) << flags.out;
    ASSERT_FALSE(libDir.empty()) << flags.out;
    EXPECT_TRUE(fs::equivalent(includeDir, Prefixed(QRN_INSTALL_INCLUDEDIR))) << includeDir;
    EXPECT_TRUE(fs::equivalent(libDir, Prefixed(QRN_INSTALL_LIBDIR))) << libDir;

    TempDir build;
    std::vector<std::string> compile = {QRN_SOURCE_DIR "/examples/main.cpp", "-o",
                                        build / "qrn-fetch"};
    compile.insert(compile.end(), words.begin(), words.end());
    const RunResult result = RunToEnd(QRN_CXX, compile, {});
    ASSERT_EQ(result.exitCode, 0) << Describe(QRN_CXX, compile, result);
    ExpectDownloads(build / "qrn-fetch");
}

}  // namespace
}  // namespace qrn::testing
