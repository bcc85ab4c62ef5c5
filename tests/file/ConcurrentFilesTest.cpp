#include <future>
#include <memory>
#include <string>
#include <vector>

#include "qrn/file/Filesystem.h"
#include "qrn/file/MemoryMappedData.h"
#include "qrn/file/SharedFile.h"
#include "qrn/testing/TempDir.h"

#include <gtest/gtest.h>

#include "TestHelpers.h"

namespace qrn::file {
namespace {

using testing::Pattern;

// Positioned windows of one file written by many threads at once, in pieces as large as a
// download's: every write completes whole and every byte lands where its window put it, also
// while more writers wait than are let through together. The file object is gone before the
// writes begin; its windows keep the file open.
TEST(ConcurrentFilesTest, WindowsOfOneFileWriteSideBySide) {
    constexpr std::size_t kWriters = 12;
    constexpr std::size_t kWindow = 1024 * 1024;
    constexpr std::size_t kPiece = 256 * 1024;
    const std::string content = Pattern(kWriters * kWindow);
    qrn::testing::TempDir dir;
    dir.Write("f", std::string(content.size(), '\0'));
    const std::shared_ptr<Filesystem> filesystem = MakeFilesystem();
    auto file = filesystem->OpenSharedFile(dir.Path(), "f", OpenType::OpenExisting, true);
    std::vector<std::shared_ptr<MemoryMappedData>> windows;
    for (std::size_t i = 0; i < kWriters; ++i) {
        windows.push_back(file->CreatePositionedData(i * kWindow, (i + 1) * kWindow - 1));
    }
    file.reset();
    std::vector<std::future<std::size_t>> written;
    for (std::size_t i = 0; i < kWriters; ++i) {
        written.push_back(std::async(std::launch::async, [&, i] {
            std::size_t total = 0;
            for (std::size_t offset = 0; offset < kWindow; offset += kPiece) {
                total += windows[i]->Write(content.data() + i * kWindow + offset, kPiece);
            }
            return total;
        }));
    }
    for (auto& count : written) EXPECT_EQ(count.get(), kWindow);
    windows.clear();
    EXPECT_TRUE(dir.Read("f") == content);
}

// Many threads creating files below one held folder, as a transfer does, new folders on the way
// included, while more of them wait than are let through together: every file is there with
// its own bytes.
TEST(ConcurrentFilesTest, FilesAreCreatedSideBySideBelowAHeldFolder) {
    constexpr int kThreads = 12;
    constexpr int kFilesEach = 40;
    qrn::testing::TempDir dir;
    const std::shared_ptr<Filesystem> filesystem = MakeFilesystem();
    const auto hold = filesystem->HoldFolder(dir.Path());
    const auto name = [](int thread, int file) {
        return "d" + std::to_string(file % 4) + "/f" + std::to_string(thread) + "-" +
               std::to_string(file);
    };
    std::vector<std::future<void>> creators;
    for (int t = 0; t < kThreads; ++t) {
        creators.push_back(std::async(std::launch::async, [&, t] {
            for (int i = 0; i < kFilesEach; ++i) {
                const std::string path = name(t, i);
                auto file = filesystem->OpenSharedFile(dir.Path(), path, OpenType::CreateNew, true);
                file->Write(path.data(), path.size());
            }
        }));
    }
    for (auto& creator : creators) creator.get();
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kFilesEach; ++i) EXPECT_EQ(dir.Read(name(t, i)), name(t, i));
    }
}

}  // namespace
}  // namespace qrn::file
