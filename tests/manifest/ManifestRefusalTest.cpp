/*
 * Feeds small package manifests, one defect each, to StandardPackageManifest and compares the
 * whole text of the refusal. File and Package build the XML, the table pairs each document with
 * its expected message, and one loop parses and reads them all. Accepted documents stand in the
 * same table, to show where each rule ends.
 */
#include <cstdint>
#include <string>
#include <vector>

#include "qrn/manifest/ManifestException.h"
#include "qrn/manifest/PackageManifest.h"

#include <gtest/gtest.h>

#include "ManifestTestUtil.h"

namespace qrn {
namespace {

// The defaults describe a valid file: 4 bytes in chunks of 4 make one chunk, which needs 8
// checksum digits. A case therefore overrides only what it wants to break. The values go into the
// XML unescaped, so they must not contain markup.
std::string File(const std::string& path, const std::string& chunk = "4",
                 const std::string& size = "4", const std::string& sums = "0000abcd") {
    return "<file><path>" + path + "</path><chunksize>" + chunk + "</chunksize><size>" + size +
           "</size><checksums>" + sums + "</checksums></file>";
}

// Everything outside the file list is fixed and valid, so a refusal can only be due to the files
// passed in.
std::string Package(const std::string& files) {
    return "<package><id>pk</id><name>Package</name><partnerId>pa</partnerId>"
           "<versionId>1</versionId><files>" +
           files + "</files></package>";
}

struct Refusal {
    const char* name;
    std::string files;
    // Empty when the document is accepted.
    std::string message;
    // Cases that leave this out get the default limit; only the last two lower it, to 2, so that
    // three files are already too many.
    std::uint64_t maxFiles = StandardPackageManifest::kDefaultMaxFiles;
};

// Every defect a hostile or broken manifest may have is refused when it is read, with a text
// that says which one: otherwise it fails late, after a download, or not at all.
TEST(ManifestRefusal, EachDefectIsRefusedWithItsOwnMessage) {
    const std::string malformed = "the package manifest is malformed: ";
    // Paths are compared by their parts, so "./a" equals "a" and "x//y.bin" equals "x/y.bin". A
    // space, "-" and "." sort before "/", which puts "x y" between "x" and "x/z": looking only at
    // sorted neighbours would miss that "x" is a folder. Chunks are rounded up: 10 bytes in chunks
    // of 4 make 3 chunks and 24 digits, so 16 are too few. A size of 0 makes no chunks and needs
    // no checksums. In "x/../../a" the second ".." climbs above the start.
    const std::vector<Refusal> cases = {
        {"plain files", File("a") + File("x/y.bin") + File("x/z.bin"), ""},
        {"a name that only begins like a folder", File("x") + File("x-y/z") + File("x.d/z"), ""},
        {"chunk size at the limit", File("a.bin", "67108864", "0", ""), ""},
        {"a and ./a", File("a") + File("./a"),
         malformed + "file \"./a\" is the same file as \"a\""},
        {"x/y.bin and x//y.bin", File("x/y.bin") + File("x//y.bin"),
         malformed + "file \"x//y.bin\" is the same file as \"x/y.bin\""},
        {"/a and a", File("/a") + File("a"), malformed + "file \"a\" is the same file as \"/a\""},
        {"twice the same", File("a") + File("b") + File("a"),
         malformed + "file \"a\" is the same file as \"a\""},
        {"the first repeat in the list, with the file it repeats",
         File("b") + File("a") + File("./a") + File("./b") + File("a"),
         malformed + "file \"./a\" is the same file as \"a\""},
        {"a file that is a folder of another", File("x/y.bin") + File("x"),
         malformed + "file \"x\" is also the folder of \"x/y.bin\""},
        {"a deeper folder", File("x/y") + File("x/y/z/w"),
         malformed + "file \"x/y\" is also the folder of \"x/y/z/w\""},
        {"a folder whose name sorts after a sibling's", File("x") + File("x y") + File("x/z"),
         malformed + "file \"x\" is also the folder of \"x/z\""},
        {"trailing slash", File("a/"), malformed + "path \"a/\" names a folder, not a file"},
        {"only dots", File("./."), malformed + "path \"./.\" names a folder, not a file"},
        {"newline in a name", File("a\nb.bin"),
         malformed + "path \"a\\x0ab.bin\" contains a control character"},
        {"tab in a folder name", File("x\ty/a"),
         malformed + "path \"x\\x09y/a\" contains a control character"},
        {"non-hexadecimal checksum", File("a.bin", "4", "8", "0000abcdzzzzzzzz"),
         malformed + "checksum 2 of file \"a.bin\" is not hexadecimal: \"zzzzzzzz\""},
        {"checksum with a sign", File("a.bin", "4", "4", "+000abcd"),
         malformed + "checksum 1 of file \"a.bin\" is not hexadecimal: \"+000abcd\""},
        {"chunk size 0", File("a.bin", "0", "4", ""),
         malformed + "chunk size 0 for file \"a.bin\""},
        {"chunk size over the limit", File("a.bin", "67108865", "4"),
         malformed + "chunk size 67108865 for file \"a.bin\" is above the limit of 67108864"},
        {"negative chunk size", File("a.bin", "-4"),
         malformed + "chunk size \"-4\" of file \"a.bin\" is not an unsigned number"},
        {"non-numeric chunk size", File("a.bin", "four"),
         malformed + "chunk size \"four\" of file \"a.bin\" is not an unsigned number"},
        {"non-numeric size", File("a.bin", "4", "4k"),
         malformed + "size \"4k\" of file \"a.bin\" is not an unsigned number"},
        {"too few checksums", File("a.bin", "4", "10", "0000abcd0000abcd"),
         malformed + "file \"a.bin\" has 16 checksum digits, not 24 (8 for each of its 3 chunks)"},
        {"too many checksums", File("a.bin", "4", "4", "0000abcd0000abcd"),
         malformed + "file \"a.bin\" has 16 checksum digits, not 8 (8 for each of its 1 chunks)"},
        {"empty path", File(""), malformed + "a file has an empty path"},
        {"missing path", "<file><chunksize>4</chunksize></file>",
         malformed + "a file: <path> missing"},
        {"leaving the folder", File("x/../../a"),
         malformed + "path \"x/../../a\" leaves the destination folder"},
        {"too many files", File("a") + File("b") + File("c"), malformed + "more than 2 files", 2},
        {"as many files as allowed", File("a") + File("b"), "", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new manifest per case, because the file limit is given to the constructor and nothing
        // read before may count towards it.
        StandardPackageManifest manifest(c.maxFiles);
        // Parsed outside the try block, so that a mistake in the XML of a case is not taken for
        // the refusal under test.
        const auto tree = testing::ParseXml(Package(c.files));
        if (c.message.empty()) {
            EXPECT_NO_THROW(manifest.Read(tree));
            continue;
        }
        try {
            manifest.Read(tree);
            // Notes the failure without leaving the loop, so one accepted defect does not hide the
            // results of the cases after it.
            ADD_FAILURE() << "accepted";
        } catch (const ManifestParseException& e) {
            // The full text is compared, since all refusals share one exception type and a
            // document could otherwise be refused for the wrong reason unnoticed.
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

}  // namespace
}  // namespace qrn
