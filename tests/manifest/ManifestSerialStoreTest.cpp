#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "qrn/manifest/ManifestSerialStore.h"
#include "qrn/manifest/ManifestTrust.h"
#include "qrn/testing/TempDir.h"

#include <gtest/gtest.h>

namespace qrn {
namespace {

using testing::TempDir;

SerialStream Stream(const std::string& partner, const std::string& package,
                    const std::string& channel = kCurrentChannel, const std::string& key = "K1") {
    return {key, partner, package, channel};
}

TEST(ManifestSerialStoreTest, KeepsTheNewestSerialOfEachPackageAcrossInstances) {
    TempDir folder;
    const std::string file = folder / "deep/folder/serials.json";
    // Identifiers from the network: non-ASCII text and JSON syntax must come back unchanged.
    const std::string partner = "p\xc3\xa4rtner \"x\"";
    EXPECT_EQ(ManifestSerialStore(file).Advance(Stream(partner, "k"), 5), 0u);
    EXPECT_EQ(ManifestSerialStore(file).Advance(Stream(partner, "k2"), 9), 0u);
    const ManifestSerialStore store(file);
    EXPECT_EQ(store.Newest(Stream(partner, "k")), 5u);
    EXPECT_EQ(store.Newest(Stream(partner, "k2")), 9u);
    EXPECT_EQ(store.Newest(Stream("partner", "k")), 0u);
    // An older serial never lowers the record.
    EXPECT_EQ(store.Advance(Stream(partner, "k"), 3), 5u);
    EXPECT_EQ(store.Newest(Stream(partner, "k")), 5u);
    EXPECT_EQ(store.Advance(Stream(partner, "k"), 6), 5u);
    EXPECT_EQ(store.Newest(Stream(partner, "k")), 6u);
    // Written aside and renamed: nothing half-written is left beside the record.
    EXPECT_FALSE(boost::filesystem::exists(file + ".tmp"));
}

TEST(ManifestSerialStoreTest, EachKeyAndChannelCountsItsOwnSerials) {
    TempDir folder;
    const ManifestSerialStore store(folder / "serials.json");
    // A pinned newer version does not raise the current channel, nor one key another's.
    EXPECT_EQ(store.Advance(Stream("p", "k", ""), 30), 0u);
    EXPECT_EQ(store.Advance(Stream("p", "k"), 20), 0u);
    EXPECT_EQ(store.Advance(Stream("p", "k", kCurrentChannel, "K2"), 10), 0u);
    EXPECT_EQ(store.Newest(Stream("p", "k", "")), 30u);
    EXPECT_EQ(store.Newest(Stream("p", "k")), 20u);
    EXPECT_EQ(store.Newest(Stream("p", "k", kCurrentChannel, "K2")), 10u);
    // A pinned version older than the key's current one is a downgrade.
    EXPECT_EQ(store.Newest(Stream("p", "k", "", "K2")), 10u);
    EXPECT_EQ(store.Advance(Stream("p", "k", "", "K2"), 5), 10u);
}

// A record written when serials were kept per package alone still bounds the documents that
// could be signed then (no channel), under every key; it cannot hold back the current channel,
// which no such document names.
TEST(ManifestSerialStoreTest, AnEarlierRecordStillBoundsDocumentsWithoutAChannel) {
    TempDir folder;
    const std::string file =
        folder.Write("serials.json", R"({"serials":[{"partner":"p","package":"k","serial":"40"}]})");
    const ManifestSerialStore store(file);
    EXPECT_EQ(store.Newest(Stream("p", "k", "", "any key")), 40u);
    EXPECT_EQ(store.Advance(Stream("p", "k", ""), 39), 40u);
    EXPECT_EQ(store.Newest(Stream("p", "k")), 0u);
    EXPECT_EQ(store.Advance(Stream("p", "k", ""), 41), 40u);
    EXPECT_EQ(store.Newest(Stream("p", "k", "")), 41u);
    EXPECT_EQ(store.Newest(Stream("p", "k", "", "another key")), 40u);
}

TEST(ManifestSerialStoreTest, ConcurrentAcceptancesLoseNoPackage) {
    TempDir folder;
    const std::string file = folder / "serials.json";
    constexpr int kThreads = 4;
    constexpr std::uint64_t kSerials = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&file, t] {
            // Each thread has its own store object, as separate transfers and processes do.
            const ManifestSerialStore store(file);
            for (std::uint64_t serial = 1; serial <= kSerials; ++serial) {
                store.Advance(Stream("partner", "package" + std::to_string(t)), serial);
                store.Advance(Stream("partner", "shared"), serial * kThreads + t);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    const ManifestSerialStore store(file);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(store.Newest(Stream("partner", "package" + std::to_string(t))), kSerials) << t;
    }
    EXPECT_EQ(store.Newest(Stream("partner", "shared")), kSerials * kThreads + kThreads - 1);
}

TEST(ManifestSerialStoreTest, AnUnreadableRecordIsRefusedNotStartedAnew) {
    struct Case {
        const char* name;
        std::function<void(const std::string& file)> make;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"damaged JSON",
         [](const std::string& file) { std::ofstream(file) << "{\"serials\": [{\"partner\": 1"; },
         "cannot be read: it is damaged"},
        // Found by the serial_store fuzz target: read as a store without entries, then not
        // writable once an entry was added.
        {"text in place of the list",
         [](const std::string& file) { std::ofstream(file) << "{\"serials\":\"`\"}"; },
         "cannot be read: it is damaged"},
        // Only ever replaced whole: empty means tampering or a failed disk, not "nothing yet".
        {"0 bytes", [](const std::string& file) { std::ofstream{file}; }, "is empty"},
        {"a folder",
         [](const std::string& file) { boost::filesystem::create_directories(file + "/x"); },
         "is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        const std::string file = folder / "serials.json";
        c.make(file);
        const ManifestSerialStore store(file);
        // Starting anew would accept any older manifest again.
        for (const bool advance : {false, true}) {
            try {
                advance ? store.Advance(Stream("partner", "k"), 1)
                        : store.Newest(Stream("partner", "k"));
                ADD_FAILURE() << "not refused";
            } catch (const ManifestSerialStoreException& e) {
                const std::string message = e.what();
                EXPECT_NE(message.find(file), std::string::npos) << message;
                EXPECT_NE(message.find(c.says), std::string::npos) << message;
                EXPECT_NE(message.find("remove it to start anew"), std::string::npos) << message;
            }
        }
    }
    // Left as found, for whoever looks into it.
    TempDir folder;
    const std::string file = folder.Write("serials.json", "{\"serials\": [{\"partner\": 1");
    EXPECT_THROW(ManifestSerialStore(file).Advance(Stream("partner", "k"), 1),
                 ManifestSerialStoreException);
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
              "{\"serials\": [{\"partner\": 1");
}

}  // namespace
}  // namespace qrn
