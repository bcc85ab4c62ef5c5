#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "qrn/testing/ChildProcess.h"
#include "qrn/testing/TempDir.h"

#include <gtest/gtest.h>

#include "InstallLayout.h"

namespace qrn::testing {
namespace {

namespace fs = boost::filesystem;

// A line of `dpkg-deb -c` ends with the member's path ("./usr/local/bin/qrn"), followed by
// " -> target" for a link.
std::set<std::string> PackageFiles(const std::string& deb, std::string& error) {
    const std::vector<std::string> args = {"-c", deb};
    const RunResult result = RunToEnd(QRN_DPKG_DEB, args, {});
    if (result.exitCode != 0) error = Describe(QRN_DPKG_DEB, args, result);
    std::set<std::string> files;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == 'd') continue;  // folders
        std::string path = line.substr(line.find(" ./") + 3);
        const auto arrow = path.find(" -> ");
        if (arrow != std::string::npos) path.erase(arrow);
        files.insert(path);
    }
    return files;
}

std::string Field(const std::string& deb, const std::string& field) {
    const RunResult result = RunToEnd(QRN_DPKG_DEB, {"-f", deb, field}, {});
    std::string value = result.out;
    while (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
}

// Prefixed with the packages' install prefix, without its leading "/".
std::set<std::string> UnderPrefix(const std::set<std::string>& files) {
    const std::string prefix = fs::path(QRN_INSTALL_PREFIX).relative_path().string();
    std::set<std::string> prefixed;
    for (const std::string& file : files) prefixed.insert(prefix + "/" + file);
    return prefixed;
}

TEST(DebianPackageTest, ToolsAndDevelopmentPackagesHoldTheirFilesAndDependencies) {
    if (fs::path(QRN_DPKG_DEB).filename() == "QRN_DPKG_DEB-NOTFOUND") {
        GTEST_SKIP() << "dpkg-deb is not installed";
    }
    TempDir out;
    const std::vector<std::string> args = {
        "-G", "DEB", "--config", QRN_BUILD_DIR "/CPackConfig.cmake", "-B", out.Path()};
    const RunResult result = RunToEnd(QRN_CPACK, args, {});
    ASSERT_EQ(result.exitCode, 0) << Describe(QRN_CPACK, args, result);

    std::map<std::string, std::string> debs;  // package name to file
    for (const fs::directory_entry& entry : fs::directory_iterator(out.Path())) {
        if (entry.path().extension() == ".deb") {
            debs[Field(entry.path().string(), "Package")] = entry.path().string();
        }
    }
    ASSERT_EQ(debs.size(), 2u) << result.out;
    ASSERT_EQ(debs.count("qrn-tools"), 1u) << result.out;
    ASSERT_EQ(debs.count("qrn-dev"), 1u) << result.out;
    const std::string tools = debs["qrn-tools"];
    const std::string dev = debs["qrn-dev"];
    // The file names `apt install ./qrn-*.deb` picks up.
    EXPECT_EQ(fs::path(tools).filename().string().rfind("qrn-tools_" QRN_VERSION, 0), 0u) << tools;
    EXPECT_EQ(fs::path(dev).filename().string().rfind("qrn-dev_" QRN_VERSION, 0), 0u) << dev;

    std::string error;
    EXPECT_EQ(PackageFiles(tools, error), UnderPrefix(InstallLayout::ToolFiles()));
    EXPECT_EQ(error, "");
    EXPECT_EQ(PackageFiles(dev, error), UnderPrefix(InstallLayout::DevFiles()));
    EXPECT_EQ(error, "");

    // The programs' shared libraries are named, and only those: a build that links the
    // archives in needs no package of theirs. The library's users get the helper program and
    // the packages the CMake package finds.
    const std::string toolDepends = Field(tools, "Depends");
    for (const char* library : {"libcurl4", "libssl3", "libduktape207"}) {
        EXPECT_NE(toolDepends.find(library), std::string::npos) << toolDepends;
    }
    for (const char* library : {"libsodium23", "libmagic1", "libstdc++6"}) {
        EXPECT_EQ(toolDepends.find(library) != std::string::npos, !QRN_STATIC_DEPENDENCIES)
            << library << " in " << toolDepends;
    }
    const std::string devDepends = Field(dev, "Depends");
    for (const char* package :
         {"qrn-tools (= " QRN_VERSION ")", "libsodium-dev", "libdeflate-dev", "libssl-dev",
          "libmagic-dev", "libcurl4-openssl-dev", "libboost-locale-dev", "pkg-config"}) {
        EXPECT_NE(devDepends.find(package), std::string::npos) << devDepends;
    }
}

}  // namespace
}  // namespace qrn::testing
