/*
 * Round trip of package descriptions through XML. Each description is written with
 * WritePackageManifest, the text is read back once by way of a property tree and once in a single
 * pass, and what Of takes from each reader must equal the description that went in. The
 * descriptions are built from File and Full, whose contents are chosen so that a lost or swapped
 * value shows up as a difference.
 */
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "qrn/manifest/PackageManifest.h"
#include "qrn/manifest/PackageManifestWriter.h"

#include <gtest/gtest.h>

#include "ManifestTestUtil.h"

namespace qrn {
namespace {

using Policy = PackageVersionManifest::Policy;

// A trip wire: a field added to the description must also be written, read, given back by Of
// and set in Full() below, or the round trip cannot show that it survives. Update the sizes
// with all four.
static_assert(sizeof(PackageDescription::File) == 136, "a file field was added or removed");
static_assert(sizeof(PackageDescription) == 272, "a package field was added or removed");

PackageDescription::File File(const std::string& path, std::uint64_t size, bool digests) {
    PackageDescription::File file;
    file.path = path;
    file.chunkSize = 4;
    file.size = size;
    const std::string bytes(size, 'x');
    for (std::uint64_t at = 0; at < size; at += 4) {
        const std::string chunk = bytes.substr(at, 4);
        // The full chunks of a file all hold the same bytes, so the offset is mixed in to make
        // their checksums differ: size 10 gives chunks at 0, 4 and 8, and a reader that swapped
        // the first two would be noticed.
        file.checksums.push_back(Crc32(chunk.data(), chunk.size()) ^
                                 static_cast<std::uint32_t>(at));
        if (digests) file.chunkDigests.push_back(Sha256::Of(chunk.data(), chunk.size()));
    }
    // Also set for size 0, where the loop adds nothing: the file then has a digest of no bytes
    // beside two empty lists.
    if (digests) file.digest = Sha256::Of(bytes.data(), bytes.size());
    return file;
}

// Every field away from its default.
PackageDescription Full() {
    PackageDescription package;
    package.id = "pkg & <co>";
    package.name = "Name \"quoted\" 'and' more";
    package.partnerId = "partner";
    package.versionId = "2.0";
    package.runPath = "bin/run me";
    package.active = false;
    package.serial = 1700000000;
    package.expires = 1800000000;
    package.channel = "current";
    package.policy = Policy::Whitelist;
    package.countryCodes = {"DE", "SE"};
    package.files = {File("bin/run me", 10, true), File("empty", 0, true), File("a&b", 4, true)};
    return package;
}

TEST(PackageManifestWriter, WhatIsWrittenReadsBackFieldForFieldThroughBothReaders) {
    PackageDescription minimal;
    minimal.id = "k";
    minimal.name = "n";
    minimal.partnerId = "p";
    minimal.versionId = "1";
    minimal.files = {File("old.bin", 9, false)};
    PackageDescription blacklist = Full();
    blacklist.policy = Policy::Blacklist;
    blacklist.countryCodes.clear();
    blacklist.runPath.clear();
    blacklist.files = {};
    const std::vector<std::pair<const char*, PackageDescription>> cases = {
        {"every field", Full()},
        {"no run, policy, serial or digests", minimal},
        {"a blacklist without countries, no files", blacklist}};
    for (const auto& [what, package] : cases) {
        SCOPED_TRACE(what);
        const std::string xml = WritePackageManifest(package);
        StandardPackageManifest tree;
        tree.Read(testing::ParseXml(xml));
        EXPECT_TRUE(PackageDescription::Of(tree) == package) << xml;
        StandardPackageManifest onePass;
        std::stringstream in(xml);
        // ReadXml hands its parsing to the callback, which has to run it, here at once.
        onePass.ReadXml(in, [](const std::function<void()>& parse) { parse(); });
        EXPECT_TRUE(PackageDescription::Of(onePass) == package) << xml;
    }
}

}  // namespace
}  // namespace qrn
