#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "qrn/manifest/Checksums.h"
#include "qrn/testing/TestManifests.h"

#include <gtest/gtest.h>

namespace qrn {
namespace {

using testing::ReferenceCrc32;

std::string RandomBytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(generator());
    return bytes;
}

TEST(Crc32Test, MatchesTheStandardCrcInOneCallAndInPieces) {
    EXPECT_EQ(Crc32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(Crc32("", 0), 0u);
    for (std::size_t size : {1u, 7u, 4096u, 1000003u}) {
        SCOPED_TRACE(size);
        const std::string bytes = RandomBytes(size, static_cast<std::uint32_t>(size));
        const std::uint32_t whole = Crc32(bytes.data(), bytes.size());
        EXPECT_EQ(whole, ReferenceCrc32(bytes));
        const std::size_t half = size / 2;
        EXPECT_EQ(Crc32(bytes.data() + half, size - half, Crc32(bytes.data(), half)), whole);
    }
    for (std::size_t size : {1u, 65536u, 65537u, 4194304u, 4194304u, 12345u}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(Crc32OfZeros(size), ReferenceCrc32(std::string(size, '\0')));
    }
    EXPECT_EQ(Crc32OfZeros(0), 0u);
}

TEST(Sha256Test, KnownDigestsInOneCallInPiecesAndOfZeros) {
    EXPECT_EQ(DigestToHex(Sha256::Of("abc", 3)),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(DigestToHex(Sha256::Of("", 0)),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const std::string bytes = RandomBytes(100003, 1);
    Sha256 pieces;
    for (std::size_t at = 0; at < bytes.size(); at += 777) {
        pieces.Update(bytes.data() + at, std::min<std::size_t>(777, bytes.size() - at));
    }
    EXPECT_EQ(pieces.Finish(), Sha256::Of(bytes.data(), bytes.size()));
    // Finish starts again.
    pieces.Update("abc", 3);
    EXPECT_EQ(pieces.Finish(), Sha256::Of("abc", 3));
    for (std::size_t size : {0u, 1u, 65537u, 4194304u, 4194304u}) {
        SCOPED_TRACE(size);
        const std::string zeros(size, '\0');
        EXPECT_EQ(Sha256::OfZeros(size), Sha256::Of(zeros.data(), zeros.size()));
    }
}

TEST(Sha256Test, HexTextsRoundTripAndOnlyDigestsRead) {
    const Sha256Digest digest = Sha256::Of("abc", 3);
    EXPECT_EQ(DigestFromHex(DigestToHex(digest)), digest);
    std::string upper = DigestToHex(digest);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(DigestFromHex(upper), digest);
    const std::string good = DigestToHex(digest);
    for (const std::string& bad : {std::string(), good.substr(1), good + "0", "g" + good.substr(1),
                                   "+" + good.substr(1), " " + good.substr(1)}) {
        EXPECT_FALSE(DigestFromHex(bad).has_value()) << bad;
    }
}

TEST(ChunkSummerTest, SumsEachChunkAndTheFileWhateverTheBlocks) {
    const std::string bytes = RandomBytes(10000, 2);
    for (const std::size_t block : {1u, 333u, 4096u, 10000u}) {
        SCOPED_TRACE(block);
        ChunkSummer summer(4096);
        for (std::size_t at = 0; at < bytes.size(); at += block) {
            summer.Add(bytes.data() + at, std::min(block, bytes.size() - at));
        }
        const ChunkSummer::Sums sums = summer.Take();
        EXPECT_EQ(sums.size, bytes.size());
        ASSERT_EQ(sums.checksums.size(), 3u);
        ASSERT_EQ(sums.chunkDigests.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            const std::string chunk = bytes.substr(i * 4096, 4096);
            EXPECT_EQ(sums.checksums[i], ReferenceCrc32(chunk)) << i;
            EXPECT_EQ(sums.chunkDigests[i], Sha256::Of(chunk.data(), chunk.size())) << i;
        }
        EXPECT_EQ(sums.digest, Sha256::Of(bytes.data(), bytes.size()));
    }
    const ChunkSummer::Sums empty = ChunkSummer(4096).Take();
    EXPECT_TRUE(empty.checksums.empty() && empty.chunkDigests.empty());
    EXPECT_EQ(empty.digest, Sha256::Of("", 0));
}

}  // namespace
}  // namespace qrn
