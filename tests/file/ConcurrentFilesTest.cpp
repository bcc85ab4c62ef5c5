#include <cstdio>
#include <fstream>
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
#include "posix/Descriptor.h"
#include "posix/ExecutableChecks.h"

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

// Files looked at in the background answer later checks from many threads at once; a file changed
// in place or replaced since is looked at again.
TEST(ConcurrentFilesTest, ProgramChecksAnswerFromTheBackgroundOnlyForUnchangedFiles) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 20;
    const std::string script = "#!/bin/sh\necho hello\n";
    // Starts like a program, but is a shared object.
    const std::string library = std::string(
                                    "\x7F"
                                    "ELF\x02\x01\x01",
                                    7) +
                                std::string(57, '\0');
    qrn::testing::TempDir dir;
    dir.Write("script", script);
    dir.Write("library", library);
    dir.Write("words", "just some words\n");
    posix::ExecutableChecks checks;
    const auto isProgram = [&](const std::string& name) {
        const posix::Descriptor file = posix::ExecutableChecks::Open(dir.Path(), name);
        EXPECT_TRUE(file.Valid()) << name;
        return checks.IsProgram(file.Get());
    };
    for (const char* name : {"script", "library", "words", "missing"})
        checks.Prepare(dir.Path(), name);
    checks.Wait();
    std::vector<std::future<void>> checkers;
    for (int t = 0; t < kThreads; ++t) {
        checkers.push_back(std::async(std::launch::async, [&] {
            for (int i = 0; i < kRounds; ++i) {
                EXPECT_TRUE(isProgram("script"));
                EXPECT_FALSE(isProgram("library"));
                EXPECT_FALSE(isProgram("words"));
            }
        }));
    }
    for (auto& checker : checkers) checker.get();

    // The script overwritten in place with the library's bytes, and the library replaced by a
    // script under its name.
    {
        std::ofstream inPlace(dir.Path() + "/script", std::ios::binary | std::ios::trunc);
        inPlace << library;
    }
    dir.Write("new", script);
    ASSERT_EQ(std::rename((dir.Path() + "/new").c_str(), (dir.Path() + "/library").c_str()), 0);
    EXPECT_FALSE(isProgram("script"));
    EXPECT_TRUE(isProgram("library"));
}

// The type database made ready in the background, while checks from many threads and a queued
// check already run; Wait sees the warm-up through, and a checker ended while it still runs
// stops at once.
TEST(ConcurrentFilesTest, AWarmUpRunsBesideChecksAndNeverHoldsUpTheEnd) {
    qrn::testing::TempDir dir;
    dir.Write("script", "#!/bin/sh\necho hello\n");
    dir.Write("words", "just some words\n");
    {
        posix::ExecutableChecks checks;
        checks.Warm();
        checks.Prepare(dir.Path(), "script");
        std::vector<std::future<void>> checkers;
        for (int t = 0; t < 4; ++t) {
            checkers.push_back(std::async(std::launch::async, [&] {
                for (const char* name : {"script", "words"}) {
                    const posix::Descriptor file = posix::ExecutableChecks::Open(dir.Path(), name);
                    ASSERT_TRUE(file.Valid()) << name;
                    EXPECT_EQ(checks.IsProgram(file.Get()), std::string(name) == "script");
                }
            }));
        }
        for (auto& checker : checkers) checker.get();
        checks.Wait();
        checks.Warm();  // the worker runs already: nothing more to do
        checks.Wait();
    }
    for (int i = 0; i < 5; ++i) {
        posix::ExecutableChecks checks;
        checks.Warm();
    }
}

}  // namespace
}  // namespace qrn::file
