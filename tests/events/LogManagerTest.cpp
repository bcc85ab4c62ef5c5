/*
 * Exercises JsonWorkLogManager against real files in a temporary folder, with a lambda for its
 * clock so that names and stamps are known in advance. Lines reach it in three ways: written
 * directly, tracked as event works, or produced by the callbacks of finished and retried works.
 * The fixture reads the folder back, and tests whose lines come from the pool poll it before they
 * compare. Where a test ends the manager in an inner scope, it reads again afterwards to see what
 * was on disk once the destructor had returned.
 */
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include <boost/filesystem.hpp>

#include "qrn/events/LogManager.h"
#include "qrn/testing/TempDir.h"
#include "qrn/work/LimitedRetrySimpleWork.h"

#include <gtest/gtest.h>

#include "EventsSupport.h"

namespace qrn {
namespace {

using boost::property_tree::ptree;
using Clock = std::chrono::system_clock;

// 2019-07-04 18:05:09 UTC, plus a fraction that must not show.
const Clock::time_point kTime = Clock::from_time_t(1562263509) + std::chrono::milliseconds(750);
// In two's complement -9 is ~8, so the bit of value 8 is the one that is cleared. An event passes
// if it shares a bit with the mask, which is why WorkComplete | Notable is written and
// WorkComplete alone is not.
const EventType kDefaultMask = static_cast<EventType>(-9);  // every bit but WorkComplete
const char kFolder[] = "Vendor/Product/logs";

// gtest builds a new fixture for each test, so each one starts with an empty folder of its own.
class LogManagerTest : public ::testing::Test {
protected:
    std::string LogFolder() const { return dir / kFolder; }

    // Name -> content of every file in the log folder.
    std::map<std::string, std::string> Files() const {
        std::map<std::string, std::string> files;
        // The folder appears with the first line that is written, and directory_iterator throws on
        // a missing one. Returning an empty map lets a test poll before that.
        if (!boost::filesystem::is_directory(LogFolder())) return files;
        for (const auto& entry : boost::filesystem::directory_iterator(LogFolder())) {
            std::ifstream in(entry.path().string(), std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            // The map sorts by name, so the unspecified order of directory_iterator doesn't reach
            // the comparisons.
            files[entry.path().filename().string()] = text.str();
        }
        return files;
    }
    // Joins the files in name order and splits them at the newlines, which are dropped. With a
    // single manager there is one file, so the result is then in the order of writing.
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        for (const auto& [name, content] : Files()) {
            std::istringstream in(content);
            for (std::string line; std::getline(in, line);) lines.push_back(line);
        }
        return lines;
    }

    // Declared ahead of filesystem, which is constructed from its path; the two can't be swapped.
    testing::TempDir dir;
    testing::TestFilesystem filesystem{dir.Path()};
};

TEST_F(LogManagerTest, NamesAndStampsAreUtc) {
    // Index 0 stands for the plain name. Other numbers are appended after .txt without padding.
    EXPECT_EQ(LogManager::FormatFilename(kTime, 0), "Log.2019.07.04.18.05.09.txt");
    EXPECT_EQ(LogManager::FormatFilename(kTime, 1), "Log.2019.07.04.18.05.09.txt.1");
    EXPECT_EQ(LogManager::FormatFilename(kTime, 12), "Log.2019.07.04.18.05.09.txt.12");
    EXPECT_EQ(LogManager::FormatEventTimestamp(kTime), "[2019-07-04 18:05:09] ");
    JsonWorkLogManager manager(kDefaultMask, kFolder, filesystem, [] { return kTime; });
    EXPECT_EQ(manager.GetTimestampedFilename(3), "Log.2019.07.04.18.05.09.txt.3");
    const std::string now = LogManager::GetEventTimestamp();
    // The real clock is used here, so only the shape can be checked: a bracket, 10 characters of
    // date, a space, 8 of time, a bracket and a space make 22, which puts the closing bracket at
    // index 20.
    ASSERT_EQ(now.size(), 22u);
    EXPECT_EQ(now.front(), '[');
    EXPECT_EQ(now.substr(20), "] ");
}

TEST_F(LogManagerTest, FileIsCreatedWithTheFirstLineThatPassesTheMask) {
    JsonWorkLogManager manager(kDefaultMask, kFolder, filesystem, [] { return kTime; });
    manager.Log(EventType::WorkComplete, "{\"skipped\":\"1\"}\n");
    // A line stopped by the mask doesn't even create the file.
    EXPECT_TRUE(Files().empty());
    manager.Log(EventType::Transfer, "{\"a\":\"1\"}\n");
    manager.Log(EventType::WorkComplete | EventType::Notable, "{\"b\":\"2\"}\n");
    manager.Log(EventType::WorkComplete, "{\"skipped\":\"2\"}\n");
    const auto files = Files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files.begin()->first, "Log.2019.07.04.18.05.09.txt");
    EXPECT_EQ(files.begin()->second,
              "[2019-07-04 18:05:09] {\"a\":\"1\"}\n[2019-07-04 18:05:09] {\"b\":\"2\"}\n");
}

TEST_F(LogManagerTest, SecondManagerInTheSameSecondGetsASuffix) {
    JsonWorkLogManager first(kDefaultMask, kFolder, filesystem, [] { return kTime; });
    JsonWorkLogManager second(kDefaultMask, kFolder, filesystem, [] { return kTime; });
    JsonWorkLogManager third(kDefaultMask, kFolder, filesystem, [] { return kTime; });
    // No file exists while the three managers are constructed, so the names are settled when the
    // first lines open the files: the plain name, then .1, then .2. The last call shows that the
    // first manager goes on in the file it opened.
    first.Log(EventType::Transfer, "{\"from\":\"first\"}\n");
    second.Log(EventType::Transfer, "{\"from\":\"second\"}\n");
    third.Log(EventType::Transfer, "{\"from\":\"third\"}\n");
    first.Log(EventType::Transfer, "{\"from\":\"first again\"}\n");
    const std::map<std::string, std::string> expected = {
        {"Log.2019.07.04.18.05.09.txt",
         "[2019-07-04 18:05:09] {\"from\":\"first\"}\n"
         "[2019-07-04 18:05:09] {\"from\":\"first again\"}\n"},
        {"Log.2019.07.04.18.05.09.txt.1", "[2019-07-04 18:05:09] {\"from\":\"second\"}\n"},
        {"Log.2019.07.04.18.05.09.txt.2", "[2019-07-04 18:05:09] {\"from\":\"third\"}\n"},
    };
    EXPECT_EQ(Files(), expected);
}

TEST_F(LogManagerTest, UncreatableFolderLosesLinesUntilItCanBeMade) {
    // A plain file at Vendor/Product blocks the folders below it. The line logged meanwhile is
    // dropped, not kept for later, and the next call tries the folder again, so only the second
    // line is found.
    dir.Write("Vendor/Product", "a file where a folder should be");
    JsonWorkLogManager manager(kDefaultMask, kFolder, filesystem, [] { return kTime; });
    EXPECT_NO_THROW(manager.Log(EventType::Transfer, "{\"lost\":\"1\"}\n"));
    boost::filesystem::remove(dir / "Vendor/Product");
    manager.Log(EventType::Transfer, "{\"kept\":\"1\"}\n");
    EXPECT_EQ(Lines(), std::vector<std::string>{"[2019-07-04 18:05:09] {\"kept\":\"1\"}"});
}

TEST_F(LogManagerTest, MissingApplicationDataFolderIsMadePrivateBeforeTheFirstLine) {
    // A first run on a machine where not even ~/.local exists yet.
    boost::filesystem::create_directory(dir / "home");
    const auto homeMode = boost::filesystem::perms(0755);
    // Set explicitly because the mode of a new folder depends on the umask. 0755 also differs from
    // the 0700 expected of the folders made below, so a change to this one would show.
    boost::filesystem::permissions(dir / "home", homeMode);
    const std::string root = dir / "home/.local/share";
    testing::TestFilesystem fresh(root);
    JsonWorkLogManager manager(kDefaultMask, kFolder, fresh, [] { return kTime; });
    manager.Log(EventType::Transfer, "{\"first\":\"1\"}\n");
    std::ifstream in(root + "/" + kFolder + "/Log.2019.07.04.18.05.09.txt");
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "[2019-07-04 18:05:09] {\"first\":\"1\"}");
    // Both missing levels are checked, the parent as well as the root handed to the filesystem.
    for (const std::string& made : {dir / "home/.local", root}) {
        SCOPED_TRACE(made);
        EXPECT_EQ(boost::filesystem::status(made).permissions(), boost::filesystem::owner_all);
    }
    // A folder that was there keeps its mode.
    EXPECT_EQ(boost::filesystem::status(dir / "home").permissions(), homeMode);
}

// With 12 runs and a limit n above 0, runs 12 - n to 11 remain: 10 keeps runs 2 to 11, and 1 keeps
// run 11 alone. A limit of 0 switches the removal off.
struct RetentionCase {
    const char* name;
    std::size_t maxFiles;
    std::size_t firstKept;  // index of the oldest run whose file remains
};

TEST_F(LogManagerTest, OpeningALogFileRemovesTheOldestBeyondTheLimit) {
    const std::vector<RetentionCase> cases = {
        {"limit 10", 10, 2},
        {"limit 1", 1, 11},
        {"no limit", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boost::filesystem::remove_all(dir / "Vendor");
        // These two names don't fit the pattern of the log files. They must survive even a limit
        // of 1 and must not count towards it: with a limit of 10 the folder ends with 12 files.
        dir.Write(std::string(kFolder) + "/notes.txt", "not a log");
        dir.Write(std::string(kFolder) + "/Log.old.txt", "not one of ours either");
        // Twelve runs: three in one second (suffixes .1 and .2 sort after the plain name), the
        // others a second apart, the last one twelve seconds later.
        std::vector<std::string> names;
        for (int run = 0; run < 12; ++run) {
            // Runs 0 to 2 share the stamp 18:05:09 and are told apart by their suffix; run 3 is
            // stamped 18:05:12 and run 11 18:05:20.
            const Clock::time_point time = kTime + std::chrono::seconds(run < 3 ? 0 : run);
            JsonWorkLogManager manager(kDefaultMask, kFolder, filesystem, [time] { return time; });
            // Has to come before the first line, because the limit is applied when the file is
            // opened. For the same reason each run has a manager of its own.
            manager.SetMaxFiles(c.maxFiles);
            manager.Log(EventType::Transfer, "{\"run\":\"" + std::to_string(run) + "\"}\n");
            names.push_back(LogManager::FormatFilename(time, run < 3 ? run : 0));
        }
        std::map<std::string, std::string> expected = {{"notes.txt", "not a log"},
                                                       {"Log.old.txt", "not one of ours either"}};
        for (std::size_t run = c.firstKept; run < names.size(); ++run) {
            expected[names[run]] =
                LogManager::FormatEventTimestamp(kTime + std::chrono::seconds(run < 3 ? 0 : run)) +
                "{\"run\":\"" + std::to_string(run) + "\"}\n";
        }
        EXPECT_EQ(Files(), expected);
    }
}

TEST_F(LogManagerTest, TrackedEventsAreWrittenOnThePool) {
    {
        JsonWorkLogManager manager(kDefaultMask, kFolder, filesystem, [] { return kTime; });
        for (int i = 0; i < 20; ++i) {
            auto work = manager.CreateEventWork(EventType::Transfer);
            work->event.put("event", "E" + std::to_string(i));
            manager.TrackEventWork(work);
        }
        ptree start;
        start.put("event", "ServiceInitialize");
        manager.CopyAndTrackEvent(EventType::Transfer, start);
        // Filtered out when the work runs.
        manager.CopyAndTrackEvent(EventType::WorkComplete, start);
        // Twenty works and the one copied event that the mask lets through make 21 lines.
        ASSERT_TRUE(testing::WaitFor([&] { return Lines().size() >= 21; }));
    }
    // The order is not checked here. The set drops duplicates, so a size of 21 means that no event
    // was replaced by a second copy of another.
    std::set<std::string> lines;
    for (const auto& line : Lines()) {
        EXPECT_EQ(line.rfind("[2019-07-04 18:05:09] {\"event\":\"", 0), 0u) << line;
        EXPECT_EQ(line.back(), '}');
        lines.insert(line);
    }
    EXPECT_EQ(lines.size(), 21u);
    EXPECT_TRUE(lines.count("[2019-07-04 18:05:09] {\"event\":\"ServiceInitialize\"}"));
}

TEST_F(LogManagerTest, LinesOfThePoolsWorksAreWrittenInTheOrderTheyWereTracked) {
    JsonWorkLogManager manager(kDefaultMask, kFolder, filesystem, [] { return kTime; });
    std::vector<std::string> expected;
    // Enough for several batches of held lines.
    for (int i = 0; i < 3000; ++i) {
        auto work = manager.CreateEventWork(EventType::Transfer);
        work->event.put("event", "E" + std::to_string(i));
        manager.TrackEventWork(work);
        // Recorded in the order of tracking, which a pool of threads doesn't give by itself; the
        // manager has to provide it.
        expected.push_back("[2019-07-04 18:05:09] {\"event\":\"E" + std::to_string(i) + "\"}");
    }
    // Nothing else runs: the last held lines are written without any further event.
    ASSERT_TRUE(testing::WaitFor([&] { return Lines().size() >= expected.size(); }));
    EXPECT_EQ(Lines(), expected);
}

TEST_F(LogManagerTest, EventsStillQueuedWhenTheManagerEndsAreWritten) {
    std::vector<std::string> expected;
    {
        JsonWorkLogManager manager(kDefaultMask, kFolder, filesystem, [] { return kTime; });
        for (int i = 0; i < 3000; ++i) {
            auto work = manager.CreateEventWork(EventType::Transfer);
            work->event.put("event", "E" + std::to_string(i));
            manager.TrackEventWork(work);
            expected.push_back("[2019-07-04 18:05:09] {\"event\":\"E" + std::to_string(i) + "\"}");
        }
        // Ended at once: most of the works have not run yet.
    }
    // Read without polling: when the destructor returns, the 3000 lines must be in the file and in
    // order.
    EXPECT_EQ(Lines(), expected);
}

TEST_F(LogManagerTest, LogSoonOffThePoolWritesAtOnce) {
    JsonWorkLogManager manager(kDefaultMask, kFolder, filesystem, [] { return kTime; });
    // This thread is not one of the manager's, so nothing is left pending and the lines can be
    // read without a wait. The mask applies just as it does to Log.
    manager.LogSoon(EventType::Transfer, "{\"soon\":\"0\"}\n");
    manager.LogSoon(EventType::WorkComplete, "{\"skipped\":\"1\"}\n");
    manager.Log(EventType::Transfer, "{\"direct\":\"1\"}\n");
    EXPECT_EQ(Lines(), (std::vector<std::string>{"[2019-07-04 18:05:09] {\"soon\":\"0\"}",
                                                 "[2019-07-04 18:05:09] {\"direct\":\"1\"}"}));
}

TEST_F(LogManagerTest, LogWorkFailsOnAnUnwritableTree) {
    JsonWorkLogManager manager(kDefaultMask, kFolder, filesystem, [] { return kTime; });
    auto work = manager.CreateEventWork(EventType::Transfer);
    work->event.put("a", "value");
    // Now a has both a value and a child, which JSON cannot express, so the line can't be made.
    // The work must report Error instead of throwing, and no file may be created for it.
    work->event.put("a.b", "child");
    // No pool drives this work, so the test makes the calls itself: Reset first, then Execute.
    work->Reset();
    EXPECT_EQ(work->Execute().result, WorkResult::Error);
    EXPECT_TRUE(Files().empty());
}

// A leaf whose task returns the given results in turn.
class ScriptedWork : public LimitedRetrySimpleWork {
public:
    ScriptedWork(std::vector<WorkResult> results, std::size_t retries)
        : LimitedRetrySimpleWork(retries), results_(std::move(results)) {}
    void Describe(ptree& tree) const override { tree.put("name", "ScriptedWork"); }
    // The script needs one result for each execution, two if there is one retry; at() throws
    // std::out_of_range when it runs out. An empty script is enough for a work that is only handed
    // to a callback.
    WorkStatus ExecuteTask() override { return WorkStatus(results_.at(next_++)); }
    void InterruptTask() override {}

private:
    std::vector<WorkResult> results_;
    std::size_t next_ = 0;
};

TEST_F(LogManagerTest, WorkLoggersFollowTheMask) {
    struct Case {
        const char* name;
        bool notable;
        std::vector<WorkResult> results;
        std::vector<std::string> lines;  // in any order
    };
    // The result field carries the WorkResult as a number: 0 for Success, 3 for RetryableError and
    // 4 for Error.
    const std::string plainError =
        R"({"event":"OnWorkComplete","params":{"name":"ScriptedWork","workStatus":{"result":"4","retry":"false"}}})";
    const std::string notableSuccess =
        R"({"event":"OnWorkComplete","params":{"name":"ScriptedWork","workStatus":{"result":"0","retry":"false"}}})";
    const std::string retry =
        R"({"event":"OnSimpleWorkRetry","params":{"name":"ScriptedWork","workStatus":{"result":"3","retry":"true"}}})";
    // The mask lacks WorkComplete, so a plain success is silent, while an error or a retry is
    // logged all the same and the notable flag lets a success through. In the last case the retry
    // gives a line and the success after it gives none.
    const std::vector<Case> cases = {
        {"plain success", false, {WorkResult::Success}, {}},
        {"plain error", false, {WorkResult::Error}, {plainError}},
        {"notable success", true, {WorkResult::Success}, {notableSuccess}},
        {"retry then success", false, {WorkResult::RetryableError, WorkResult::Success}, {retry}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir caseDir;
        testing::TestFilesystem caseFilesystem(caseDir.Path());
        {
            JsonWorkLogManager manager(kDefaultMask, kFolder, caseFilesystem, [] { return kTime; });
            // One retry is what the last case needs; the other scripts end with their first
            // result. The work is declared after the manager and so is destroyed before it, along
            // with the callbacks taken from it.
            auto work = std::make_shared<ScriptedWork>(c.results, 1);
            work->AddCompleteCallback(manager.CompletionLogger(c.notable));
            work->AddRetryCallback(manager.RetryLogger(c.notable));
            work->Reset();
            work->CompleteCallbacks(work->Execute());
            if (!c.lines.empty()) {
                ASSERT_TRUE(testing::WaitFor([&] {
                    return boost::filesystem::exists(caseDir / kFolder) &&
                           !boost::filesystem::is_empty(caseDir / kFolder);
                }));
            }
        }
        // The manager has ended, so lines it still held have been written. That makes the silent
        // case meaningful too: a line logged by mistake would be in the folder by now, although
        // nothing was waited for.
        std::string content;
        if (boost::filesystem::exists(caseDir / kFolder)) {
            for (const auto& entry : boost::filesystem::directory_iterator(caseDir / kFolder)) {
                std::ifstream in(entry.path().string());
                std::stringstream text;
                text << in.rdbuf();
                content += text.str();
            }
        }
        std::string expected;
        for (const auto& line : c.lines) expected += "[2019-07-04 18:05:09] " + line + "\n";
        EXPECT_EQ(content, expected);
    }
}

// The lines of finished works are held and written together: before a line written at once, by
// the pool shortly after, or when the manager goes. None is lost or reordered either way.
TEST_F(LogManagerTest, LinesOfFinishedWorksAreWrittenTogetherAndNoneIsLost) {
    const std::string workLine =
        R"([2019-07-04 18:05:09] {"event":"OnWorkComplete","params":{"name":"ScriptedWork","workStatus":{"result":"0","retry":"false"}}})";
    const std::string direct = R"([2019-07-04 18:05:09] {"direct":"1"})";
    // The script is empty because this work is never executed. The callback is called directly,
    // with the status passed in.
    const auto work = std::make_shared<ScriptedWork>(std::vector<WorkResult>{}, 0);
    const auto finish = [&](JsonWorkLogManager& manager, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            manager.CompletionLogger(true).OnWorkComplete(work, WorkStatus(WorkResult::Success));
        }
    };
    {
        SCOPED_TRACE("before a line written at once, then by the pool");
        JsonWorkLogManager manager(kDefaultMask, kFolder, filesystem, [] { return kTime; });
        finish(manager, 3);
        manager.Log(EventType::Transfer, "{\"direct\":\"1\"}\n");
        // Log has pushed out the three held lines ahead of its own, so all four are there when it
        // returns.
        EXPECT_EQ(Lines(), (std::vector<std::string>{workLine, workLine, workLine, direct}));
        finish(manager, 2);
        // No direct line follows to push these two out, so this waits for the pool: 3 + 1 + 2 = 6.
        ASSERT_TRUE(testing::WaitFor([&] { return Lines().size() >= 6; }));
        EXPECT_EQ(Lines().back(), workLine);
    }
    // Still six after the manager has gone: its last write must not repeat what the pool has
    // already written.
    EXPECT_EQ(Lines().size(), 6u);
    boost::filesystem::remove_all(LogFolder());
    {
        SCOPED_TRACE("when the manager goes");
        {
            JsonWorkLogManager manager(kDefaultMask, kFolder, filesystem, [] { return kTime; });
            finish(manager, 500);
        }
        EXPECT_EQ(Lines(), std::vector<std::string>(500, workLine));
    }
}

// A transfer event's line never waits for the delayed write of held lines: it is written when
// the event is tracked, after the lines of works that finished before it and before those of
// works that finish after it.
TEST_F(LogManagerTest, ATransferEventIsWrittenAtOnceInTheOrderOfTheEvents) {
    const std::string workLine =
        R"([2019-07-04 18:05:09] {"event":"OnWorkComplete","params":{"name":"ScriptedWork","workStatus":{"result":"0","retry":"false"}}})";
    const auto work = std::make_shared<ScriptedWork>(std::vector<WorkResult>{}, 0);
    JsonWorkLogManager manager(kDefaultMask, kFolder, filesystem, [] { return kTime; });
    for (int i = 0; i < 2; ++i) {
        manager.CompletionLogger(true).OnWorkComplete(work, WorkStatus(WorkResult::Success));
    }
    auto pause = manager.CreateEventWork(EventType::Transfer);
    pause->event.put("event", "Pause");
    manager.TrackEventWork(pause);
    const std::string pauseLine = R"([2019-07-04 18:05:09] {"event":"Pause"})";
    // Read without waiting. Tracking the pause has also written the two lines that were held
    // before it.
    EXPECT_EQ(Lines(), (std::vector<std::string>{workLine, workLine, pauseLine}));
    manager.CompletionLogger(true).OnWorkComplete(work, WorkStatus(WorkResult::Success));
    ASSERT_TRUE(testing::WaitFor([&] { return Lines().size() >= 4; }));
    EXPECT_EQ(Lines(), (std::vector<std::string>{workLine, workLine, pauseLine, workLine}));
}

// Holds a log thread until released.
class BlockingEventWork : public TrackEventWork {
public:
    // Each work keeps its own copy of the shared_future, so a single set_value lets them all go.
    explicit BlockingEventWork(std::shared_future<void> release)
        : TrackEventWork(EventType::Transfer), release_(std::move(release)) {}
    void Describe(ptree& tree) const override { tree.put("name", "BlockingEventWork"); }
    WorkStatus ExecuteTask() override {
        release_.wait();
        return WorkStatus(WorkResult::Success);
    }

private:
    std::shared_future<void> release_;
};

// Works that finish faster than the log threads write must not queue a description each: past
// a bound, the finishing thread writes its own line. Every line is written either way.
TEST_F(LogManagerTest, FinishedWorksWriteTheirOwnLinesWhileTheLogThreadsAreBehind) {
    constexpr std::size_t kFinished = 1000;
    const std::string line =
        R"([2019-07-04 18:05:09] {"event":"OnWorkComplete","params":{"name":"ScriptedWork","workStatus":{"result":"0","retry":"false"}}})";
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    {
        JsonWorkLogManager manager(kDefaultMask, kFolder, filesystem, [] { return kTime; });
        // One blocking work for each log thread leaves none of them free to write.
        for (std::size_t i = 0; i < JsonWorkLogManager::kThreads; ++i) {
            manager.TrackEventWork(std::make_shared<BlockingEventWork>(released));
        }
        const auto work = std::make_shared<ScriptedWork>(std::vector<WorkResult>{}, 0);
        for (std::size_t i = 0; i < kFinished; ++i) {
            manager.CompletionLogger(true).OnWorkComplete(work, WorkStatus(WorkResult::Success));
        }
        // The log threads are held: what is written so far, this thread wrote.
        EXPECT_GE(Lines().size(), kFinished / 2);
        // Must be reached before the scope ends, or the manager would be destroyed while its
        // threads still wait. The check above is an EXPECT, which carries on after a failure; an
        // ASSERT would return past this line.
        release.set_value();
        ASSERT_TRUE(testing::WaitFor([&] { return Lines().size() >= kFinished; }));
    }
    // The lines are identical, so it is their number that counts: exactly 1000 means that none was
    // lost and none was written by both this thread and the pool.
    EXPECT_EQ(Lines(), std::vector<std::string>(kFinished, line));
}

}  // namespace
}  // namespace qrn
