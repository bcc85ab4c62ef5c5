#include <atomic>
#include <cstring>
#include <thread>

#include <boost/filesystem/operations.hpp>

#include "qrn/file/Filesystem.h"
#include "qrn/file/SequentialWriteCache.h"
#include "qrn/file/SharedFile.h"
#include "qrn/testing/TempDir.h"

#include <gtest/gtest.h>

#include "FileSizeMonitor.h"
#include "TestHelpers.h"

namespace qrn::file {
namespace {

namespace fs = boost::filesystem;
using testing::Pattern;
using testing::ThrownKind;

// Long enough never to pass in these tests: every predecessor arrives.
constexpr std::uint64_t kPatient = 600;

class WriteCacheTest : public ::testing::TestWithParam<bool> {
protected:
    std::shared_ptr<SharedFile> Open(const std::string& name) {
        return filesystem_->OpenSharedFile(dir_.Path(), name, OpenType::OpenOrCreate, GetParam());
    }

    std::shared_ptr<Filesystem> filesystem_ = MakeFilesystem();
    qrn::testing::TempDir dir_;
};

// Caches on adjacent windows flushed from their own threads, the last window first: each waits
// for its predecessor, so the file is complete and never had a hole.
TEST_P(WriteCacheTest, AdjacentCachesFlushedInReverseOrder) {
    for (const std::size_t count : {2u, 3u, 5u}) {
        SCOPED_TRACE(count);
        const std::string name = "f" + std::to_string(count);
        const auto file = Open(name);
        const std::size_t window = 10007;  // not a multiple of a page or a block
        const std::string expected = Pattern(window * count, count);
        std::vector<std::shared_ptr<SequentialWriteCache>> caches;
        for (std::size_t i = 0; i < count; ++i) {
            caches.push_back(
                file->CreateSequentialWriteCache(i * window, (i + 1) * window - 1, kPatient));
            // Written in two pieces through the cache's own position.
            auto& cache = *caches.back();
            cache.Write(expected.data() + i * window, 5000);
            cache.Write(expected.data() + i * window + 5000, window - 5000);
        }
        std::vector<std::thread> threads;
        for (std::size_t i = count; i-- > 1;) {
            threads.emplace_back([&, i] { caches[i]->Flush(); });
        }
        // Nothing may reach the file while its first window is missing.
        EXPECT_EQ(fs::file_size(dir_ / name), 0u);
        caches[0]->Flush();
        for (auto& t : threads) t.join();
        EXPECT_EQ(testing::ReadFile(dir_ / name), expected);
        EXPECT_EQ(file->GetMonitor()->GetProjectedFileSize(), window * count);
    }
}

// Many threads, each flushing its window as soon as it is filled, in whatever order they run.
// The pattern has no zero byte, so a zero anywhere below the current end of the file is a hole.
TEST_P(WriteCacheTest, ManyWritersNeverLeaveAHole) {
    const auto file = Open("many");
    const std::size_t count = 16, window = 3001;
    const std::string expected = Pattern(window * count, 9);
    ASSERT_EQ(expected.find('\0'), std::string::npos);
    std::vector<std::shared_ptr<SequentialWriteCache>> caches;
    for (std::size_t i = 0; i < count; ++i) {
        caches.push_back(
            file->CreateSequentialWriteCache(i * window, (i + 1) * window - 1, kPatient));
    }
    std::atomic<bool> done{false};
    std::size_t holesSeen = 0, looks = 0;
    std::thread watcher([&] {
        for (bool last = false; !last; ++looks) {
            last = done.load();
            const std::string now = testing::ReadFile(dir_ / "many");
            if (now.find('\0') != std::string::npos) ++holesSeen;
        }
    });
    std::vector<std::thread> threads;
    for (std::size_t i = count; i-- > 0;) {
        threads.emplace_back([&, i] {
            caches[i]->Write(expected.data() + i * window, window);
            caches[i]->Flush();
        });
    }
    for (auto& t : threads) t.join();
    done = true;
    watcher.join();
    EXPECT_EQ(holesSeen, 0u) << "in " << looks << " looks";
    EXPECT_EQ(testing::ReadFile(dir_ / "many"), expected);
}

TEST_P(WriteCacheTest, WaitLimitLetsACacheWriteWithoutItsPredecessor) {
    const auto file = Open("f");
    const auto lost = file->CreateSequentialWriteCache(0, 99, 1);
    const auto cache = file->CreateSequentialWriteCache(100, 199, 1);
    cache->Write(std::string(100, 'b').data(), 100);
    cache->Flush();
    EXPECT_EQ(file->Size(), 200u);
    EXPECT_EQ(file->GetMonitor()->GetProjectedFileSize(), 200u);
    // The missing window reads back as zeros, and arriving late still completes the file.
    EXPECT_EQ(testing::ReadFile(dir_ / "f"), std::string(100, '\0') + std::string(100, 'b'));
    lost->Write(std::string(100, 'a').data(), 100);
    lost->Flush();
    EXPECT_EQ(testing::ReadFile(dir_ / "f"), std::string(100, 'a') + std::string(100, 'b'));
}

TEST_P(WriteCacheTest, NoWaitWritesAtOnce) {
    const auto file = Open("f");
    const auto cache = file->CreateSequentialWriteCache(50, 59, 0);
    cache->Write("0123456789", 10);
    cache->Flush();
    EXPECT_EQ(testing::ReadFile(dir_ / "f"), std::string(50, '\0') + "0123456789");
}

// Bytes of the window that already exist are loaded, so untouched ones are written back as
// they were; the part beyond the end of the file is zero.
TEST_P(WriteCacheTest, FetchKeepsExistingContent) {
    const std::string content = Pattern(1500);
    dir_.Write("f", content);
    const auto file = Open("f");
    const auto cache = file->CreateSequentialWriteCache(1000, 1999, kPatient);
    EXPECT_EQ(file->GetMonitor()->GetProjectedFileSize(), 1500u);
    cache->SetPointer(1200);
    cache->Write("XXXXXXXXXX", 10);
    EXPECT_EQ(std::memcmp(cache->ReadAll(), content.data() + 1000, 200), 0);
    cache->Flush();
    std::string expected = content + std::string(500, '\0');
    expected.replace(1200, 10, "XXXXXXXXXX");
    EXPECT_EQ(testing::ReadFile(dir_ / "f"), expected);

    // A window wholly beyond the end starts as zeros.
    const auto beyond = file->CreateSequentialWriteCache(2000, 2099, kPatient);
    std::string seen;
    beyond->ProcessAll([&](const std::uint8_t* bytes, std::size_t count) {
        seen.assign(reinterpret_cast<const char*>(bytes), count);
    });
    EXPECT_EQ(seen, std::string(100, '\0'));
}

TEST_P(WriteCacheTest, WindowChecks) {
    const auto file = Open("f");
    const auto cache = file->CreateSequentialWriteCache(100, 199, kPatient);
    EXPECT_EQ(cache->GetPointer(), 100u);
    EXPECT_EQ(ThrownKind([&] { cache->Write(std::string(101, 'x').data(), 101); }), "OutOfBounds");
    EXPECT_EQ(ThrownKind([&] { cache->SetPointer(200); }), "OutOfBounds");
    EXPECT_EQ(ThrownKind([&] { cache->SetPointer(99); }), "OutOfBounds");
    cache->SetPointer(190);
    BoundedData::Block block{};
    EXPECT_EQ(ThrownKind([&] { cache->Read(block, 11); }), "OutOfBounds");
    EXPECT_EQ(cache->Read(block, 10), 10u);
    EXPECT_EQ(cache->Read(block, 0), 0u);
    EXPECT_EQ(cache->Read(0), nullptr);
    EXPECT_EQ(ThrownKind([&] { file->CreateSequentialWriteCache(5, 4, 0); }), "OutOfBounds");

    const auto big = file->CreateSequentialWriteCache(0, 9999, 0);
    EXPECT_EQ(big->Read(block, 10000), 4096u);
    try {
        SequentialWriteCache(file->Clone(0, 9), nullptr, nullptr, 0, 9, 0);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "SequentialWriteCache constructor received null monitor");
    }
}

// Shared-file writes of many clones at once, with and without the file system's lock.
TEST_P(WriteCacheTest, ClonesWriteTheirWindowsConcurrently) {
    const auto file = Open("clones");
    const std::size_t count = 8, window = 8192 + 3;
    const std::string expected = Pattern(count * window, 4);
    ASSERT_TRUE(file->Allocate(expected.size()));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            const auto clone = file->Clone(i * window, (i + 1) * window - 1);
            for (std::size_t offset = 0; offset < window; offset += 1000) {
                const std::size_t n = std::min<std::size_t>(1000, window - offset);
                clone->Write(expected.data() + i * window + offset, n);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(testing::ReadFile(dir_ / "clones"), expected);
}

// A cache holds what has arrived, not its whole window: a manifest's chunk size alone never
// costs memory. A window of 2 TiB would not fit at all.
TEST_P(WriteCacheTest, HoldsOnlyTheBytesThatArrived) {
    const auto file = Open("huge");
    const std::uint64_t end = (std::uint64_t{1} << 41) - 1;
    const auto cache = file->CreateSequentialWriteCache(0, end, 0);
    const std::string bytes = Pattern(10000, 5);
    EXPECT_EQ(cache->Write(bytes.data(), bytes.size()), bytes.size());
    cache->SetPointer(0);
    const std::uint8_t* read = cache->Read(bytes.size());
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(std::memcmp(read, bytes.data(), bytes.size()), 0);
}

TEST(FileSizeMonitorTest, NeverDecreasesAndWakesWaiters) {
    FileSizeMonitor monitor;
    monitor.UpdateProjectedFileSize(10);
    monitor.UpdateProjectedFileSize(5);
    EXPECT_EQ(monitor.GetProjectedFileSize(), 10u);
    EXPECT_TRUE(monitor.WaitForProjectedFileSize(10, std::chrono::milliseconds(0)));
    EXPECT_FALSE(monitor.WaitForProjectedFileSize(11, std::chrono::milliseconds(0)));
    std::thread raiser([&] { monitor.UpdateProjectedFileSize(20); });
    EXPECT_TRUE(monitor.WaitForProjectedFileSize(20, std::chrono::minutes(10)));
    raiser.join();
}

INSTANTIATE_TEST_SUITE_P(Lock, WriteCacheTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Locked" : "Unlocked";
                         });

}  // namespace
}  // namespace qrn::file
