#include <limits>
#include <string>
#include <vector>

#include "qrn/manifest/FileManifest.h"
#include "qrn/manifest/ManifestException.h"

#include <gtest/gtest.h>

#include "ManifestTestUtil.h"

namespace qrn {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(FileManifestArithmetic, ChunkCountsAndInclusiveBounds) {
    struct Case {
        std::uint64_t chunk, size, chunks;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> bounds;  // index 0.. then past end
    };
    const std::vector<Case> cases = {
        {4, 10, 3, {{0, 3}, {4, 7}, {8, 9}, {11, 10}}},
        {4, 8, 2, {{0, 3}, {4, 7}, {9, 8}}},
        {4, 0, 0, {{1, 0}}},
        {1, 1, 1, {{0, 0}, {2, 1}}},
        {0, 10, 0, {{11, 10}}},
        {kMax, 1, 1, {{0, 0}, {2, 1}}},  // (i + 1) * chunk - 1 must not wrap
        {1ULL << 40, (1ULL << 40) + 1, 2, {{0, (1ULL << 40) - 1}, {1ULL << 40, 1ULL << 40}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "chunk " << c.chunk << " size " << c.size);
        EXPECT_EQ(FileManifest::GetNumChunks(c.chunk, c.size), c.chunks);
        for (std::uint64_t i = 0; i < c.bounds.size(); ++i) {
            EXPECT_EQ(FileManifest::GetLowerBound(i, c.chunk, c.size), c.bounds[i].first) << i;
            EXPECT_EQ(FileManifest::GetUpperBound(i, c.chunk, c.size), c.bounds[i].second) << i;
        }
    }
}

TEST(FileManifestArithmetic, OverflowThrows) {
    // size + chunk - 1 beyond 2^64 - 1.
    EXPECT_THROW(FileManifest::GetNumChunks(2, kMax), ManifestOverflowException);
    EXPECT_THROW(FileManifest::GetNumChunks(kMax, 2), ManifestOverflowException);
    // 2^61 chunks would need 2^64 hexadecimal digits.
    EXPECT_THROW(FileManifest::GetNumChunks(1, 1ULL << 61), ManifestOverflowException);
    EXPECT_EQ(FileManifest::GetNumChunks(1, (1ULL << 61) - 1), (1ULL << 61) - 1);
    EXPECT_THROW(FileManifest::GetLowerBound(0, 1, 1ULL << 61), ManifestOverflowException);
}

TEST(FileManifestArithmetic, ChecksumTexts) {
    EXPECT_EQ(FileManifest::ChecksumToHexString(43981), "abcd");
    EXPECT_EQ(FileManifest::ChecksumToHexString(0), "0");
    EXPECT_EQ(FileManifest::ChecksumToHexString(0xDEADBEEF), "deadbeef");
    EXPECT_EQ(StandardFileManifest::ParseChecksum("0000ABCD"), 43981u);
    EXPECT_EQ(StandardFileManifest::ParseChecksum("0000abcd"), 43981u);
    EXPECT_EQ(StandardFileManifest::ParseChecksum("ffffffff"), 0xFFFFFFFFu);
    // Not validated: the leading hexadecimal digits, or 0.
    EXPECT_EQ(StandardFileManifest::ParseChecksum("12zz5678"), 0x12u);
    EXPECT_EQ(StandardFileManifest::ParseChecksum("zzzzzzzz"), 0u);
}

std::string FileXml(const std::string& path, const std::string& chunk, const std::string& size,
                    const std::string& sums) {
    return "<file><path>" + path + "</path><chunksize>" + chunk + "</chunksize><size>" + size +
           "</size><checksums>" + sums + "</checksums></file>";
}

// `element` put into a file element.
std::string Insert(std::string xml, const std::string& element) {
    return xml.insert(xml.rfind("</file>"), element);
}

const std::string kDigit(64, 'a');

std::string Repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// The file element with digests whose 64 digits are `file` (repeated to 64 when one or two
// characters) and chunk digits `chunks` (one or two characters: one digest of them).
std::string WithDigests(const std::string& xml, const std::string& file,
                        const std::string& chunks) {
    const auto widen = [](const std::string& digits) {
        return digits.size() == 1 ? std::string(64, digits[0]) : digits;
    };
    return Insert(xml, "<sha256>" + widen(file) + "</sha256><chunkSha256>" + widen(chunks) +
                           "</chunkSha256>");
}

TEST(StandardFileManifestRead, AcceptsAndRejectsByField) {
    struct Case {
        const char* what;
        std::string xml;
        bool accepted;
    };
    const std::string three = "000000010000000200000003";
    const std::vector<Case> cases = {
        {"three chunks", FileXml("a.bin", "4", "10", three), true},
        {"empty file, no checksums", FileXml("a.bin", "4", "0", ""), true},
        {"empty file, chunk size 0", FileXml("a.bin", "0", "0", ""), false},
        {"chunk size 0", FileXml("a.bin", "0", "10", ""), false},
        {"checksums one short", FileXml("a.bin", "4", "10", three.substr(1)), false},
        {"checksums one long", FileXml("a.bin", "4", "10", three + "0"), false},
        {"checksums one group short", FileXml("a.bin", "4", "10", three.substr(8)), false},
        {"empty path", FileXml("", "4", "10", three), false},
        {"negative size", FileXml("a.bin", "4", "-1", ""), false},
        // Pretty-printed documents put white space around numbers.
        {"size with space", FileXml("a.bin", "4", " 10", three), true},
        {"size and chunk size between line breaks",
         FileXml("a.bin", "\n\t4\n", "\r\n 10 \n", three), true},
        {"size of white space only", FileXml("a.bin", "4", " \n ", ""), false},
        {"space inside the size", FileXml("a.bin", "4", "1 0", three), false},
        {"size with sign", FileXml("a.bin", "4", "+10", three), false},
        {"size not a number", FileXml("a.bin", "4", "ten", three), false},
        {"size beyond 64 bits", FileXml("a.bin", "4", "18446744073709551616", ""), false},
        {"overflowing chunk count", FileXml("a.bin", "2", "18446744073709551615", ""), false},
        {"huge declared size", FileXml("a.bin", "1", "1000000000000", ""), false},
        {"missing checksums", "<file><path>a</path><chunksize>4</chunksize><size>0</size></file>",
         false},
        {"missing size", "<file><path>a</path><chunksize>4</chunksize><checksums/></file>", false},
        {"attributes", "<file path=\"a\" chunksize=\"4\" size=\"4\" checksums=\"0000000a\"/>",
         true},
        {"digests", WithDigests(FileXml("a.bin", "4", "10", three), kDigit, Repeat(kDigit, 3)),
         true},
        {"empty file's digests", WithDigests(FileXml("a.bin", "4", "0", ""), kDigit, ""), true},
        {"upper-case digests", WithDigests(FileXml("a.bin", "4", "4", "00000000"), "A", "B"), true},
        {"a chunk digest short",
         WithDigests(FileXml("a.bin", "4", "10", three), kDigit, Repeat(kDigit, 3).substr(1)),
         false},
        {"a chunk digest too many",
         WithDigests(FileXml("a.bin", "4", "10", three), kDigit, Repeat(kDigit, 4)), false},
        {"a chunk digest not hexadecimal",
         WithDigests(FileXml("a.bin", "4", "10", three), kDigit,
                     Repeat(kDigit, 2) + "g" + kDigit.substr(1)),
         false},
        {"file digest short", WithDigests(FileXml("a.bin", "4", "4", "00000000"), "a0", kDigit),
         false},
        {"file digest without chunk digests",
         Insert(FileXml("a.bin", "4", "0", ""), "<sha256>" + kDigit + "</sha256>"), false},
        {"chunk digests without file digest",
         Insert(FileXml("a.bin", "4", "4", "00000000"),
                "<chunkSha256>" + kDigit + "</chunkSha256>"),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto tree = testing::ParseXml(c.xml);
        StandardFileManifest file;
        if (c.accepted) {
            EXPECT_NO_THROW(file.Read(tree.get_child("file")));
        } else {
            EXPECT_THROW(file.Read(tree.get_child("file")), ManifestParseException);
        }
    }
}

TEST(StandardFileManifestRead, ReadsFieldsAndChecksumsInOrder) {
    const auto tree =
        testing::ParseXml(FileXml("dir/a b.bin", "4", "10", "0000ABCD0000abcdFFFFFFFF"));
    StandardFileManifest file;
    file.Read(tree.get_child("file"));
    EXPECT_EQ(file.Path(), "dir/a b.bin");
    EXPECT_EQ(file.ChunkSize(), 4u);
    EXPECT_EQ(file.FileSize(), 10u);
    EXPECT_EQ(file.Checksums(), (std::vector<std::uint32_t>{0xABCD, 0xABCD, 0xFFFFFFFF}));
    EXPECT_FALSE(file.HasDigests());
    EXPECT_TRUE(file.ChunkDigests().empty());
}

TEST(StandardFileManifestRead, PathsThatLeaveTheDestinationAreRejected) {
    struct Case {
        std::string path;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"a.bin", true},         {"/a.bin", true},  // leading slashes are stripped when joined
        {"dir/sub/a.bin", true}, {"..a/b..", true}, {"a/.../b", true},
        {"./a", true},           {"..", false},     {"../a", false},
        {"a/../../b", false},    {"a/..", false},   {"/../etc/passwd", false},
        {"//..//x", false},      {"/", false},      {"///", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(StandardFileManifest::IsContainedPath(c.path), c.accepted);
        const auto tree = testing::ParseXml(FileXml(c.path, "4", "0", ""));
        StandardFileManifest file;
        if (c.accepted) {
            EXPECT_NO_THROW(file.Read(tree.get_child("file")));
        } else {
            EXPECT_THROW(file.Read(tree.get_child("file")), ManifestParseException);
        }
    }
}

}  // namespace
}  // namespace qrn
