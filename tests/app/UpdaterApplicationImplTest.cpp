/*
 * Tests the updater's logic without a network or a window: scripted transfers feed statuses in,
 * and a recording view notes what comes out. The test sets a status, the logic's monitor thread
 * reads it, and the callbacks move the bar, launch the download manager or show a dialog. The test
 * thread and the monitor thread both use the two fakes, so each fake guards its data with its own
 * mutex. A whole run goes Start, Set, WaitUntilServed and then a reset of impl_, after which the
 * record no longer changes.
 */
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <boost/filesystem.hpp>
#include <unistd.h>

#include "qrn/testing/TempDir.h"
#include "qrn/updater/lumivo/LumivoUpdaterMessages.h"
#include "qrn/updater/posix/UpdaterApplicationImpl.h"

#include <gtest/gtest.h>

namespace qrn::updater::posix {
namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

// Only guards against a hang; no test waits this long when the code works.
constexpr auto kHangGuard = 60s;

// One thing the logic showed.
struct Shown {
    enum Kind { Title, Progress, Dialog, Close } kind;
    // Carries a value for Progress only; the other kinds leave it 0.
    int percent = 0;
    std::string text;  // title, progress text, or dialog "title: message"
};

// The window, as a record of what the logic showed. Thread-safe.
class RecordingView : public UpdaterView {
public:
    void SetTitleAndMenu(const std::string& title) override { Add({Shown::Title, 0, title}); }
    void SetProgress(int percent, const std::string& text) override {
        Add({Shown::Progress, percent, text});
    }
    // Title and message become one string, so a test can compare a whole dialog at once.
    void ShowErrorDialogAndClose(const std::string& title, const std::string& message) override {
        Add({Shown::Dialog, 0, title + ": " + message});
    }
    void CloseFrame() override { Add({Shown::Close, 0, ""}); }

    void Clear() {
        std::lock_guard lock(mutex_);
        shown_.clear();
    }
    // Returns a copy made under the lock, so a caller can walk through it while the monitor's
    // thread adds more.
    std::vector<Shown> All() const {
        std::lock_guard lock(mutex_);
        return shown_;
    }
    std::vector<std::string> Texts(Shown::Kind kind) const {
        std::vector<std::string> texts;
        for (const auto& s : All()) {
            if (s.kind == kind) texts.push_back(s.text);
        }
        return texts;
    }

private:
    void Add(Shown shown) {
        std::lock_guard lock(mutex_);
        shown_.push_back(std::move(shown));
    }

    mutable std::mutex mutex_;  // guards shown_
    std::vector<Shown> shown_;
};

// Transfers whose statuses the test sets. Each transfer is named by its package; until the test
// sets another status it is Initializing. Thread-safe.
class ScriptedTransfers : public TransferContract {
public:
    // Runs inside StartTransfer, outside the lock.
    std::function<void(const std::string& transferId)> onStart;

    // Stamps the status with `id`, so callers may pass one whose id is empty. The status and its
    // count change under one lock, so a reader never sees one without the other.
    void Set(const std::string& id, TransferStatus status) {
        std::lock_guard lock(mutex_);
        status.transferId = id;
        statuses_.insert_or_assign(id, status);
        ++set_[id];
    }
    // Waits until the monitor was given the status last set for `id`; its callback then runs
    // before the monitor's thread does anything else.
    bool WaitUntilServed(const std::string& id) const {
        std::unique_lock lock(mutex_);
        // Compares counts, not statuses, so setting an equal status again still has to be served.
        // After two calls of Set with only the first one read, set_ is 2 and served_ is 1, and
        // this waits. For an id that was never set both are 0 and it returns at once. False means
        // the time ran out.
        return changed_.wait_for(lock, kHangGuard, [&] { return served_[id] == set_[id]; });
    }
    std::vector<std::string> Initialized() const {
        std::lock_guard lock(mutex_);
        return initialized_;
    }
    std::vector<std::string> Started() const {
        std::lock_guard lock(mutex_);
        return started_;
    }

    TransferStatus InitializeTransfer(const std::string& partnerId, const std::string& packageId,
                                      const std::string& versionId) override {
        std::lock_guard lock(mutex_);
        initialized_.push_back(partnerId + "/" + packageId + "/" + versionId);
        // The package id doubles as the transfer id. This replaces any status set earlier for that
        // package, so tests call Set after Start. It leaves set_ alone, because it is not a status
        // the test chose.
        statuses_.insert_or_assign(packageId,
                                   TransferStatus(packageId, TransferState::Initializing));
        return statuses_.at(packageId);
    }
    TransferStatus InitializeTransfer(const std::string& partnerId,
                                      const std::string& packageId) override {
        return InitializeTransfer(partnerId, packageId, TransferStatus::Uninitialized);
    }
    bool CanTransferTo(const std::string&, const std::string&) const override { return true; }
    bool CopyFromSource(const std::string&, const std::string&, const std::string&) const override {
        return false;
    }
    TransferStatus StartTransfer(const std::string& transferId,
                                 const std::string& destPath) override {
        {
            // The lock ends with this block. onStart may block for long, and GetTransferStatus
            // below takes the same mutex, which a thread must not lock twice.
            std::lock_guard lock(mutex_);
            started_.push_back(transferId + " " + destPath);
        }
        if (onStart) onStart(transferId);
        return GetTransferStatus(transferId);
    }
    TransferStatus StartTransfer(const std::string& transferId) override {
        return StartTransfer(transferId, TransferStatus::Uninitialized);
    }
    TransferStatus GetTransferStatus(const std::string& transferId) const override {
        std::lock_guard lock(mutex_);
        const auto it = statuses_.find(transferId);
        if (it == statuses_.end()) return TransferStatus(transferId, TransferState::Unknown);
        // Marks the current status as served before the caller has it. A waiting test may
        // therefore wake while the callback for that status has yet to run.
        served_[transferId] = set_[transferId];
        changed_.notify_all();
        return it->second;
    }
    TransferStatus PauseTransfer(const std::string& id) override { return Unsupported(); }
    TransferStatus ResumeTransfer(const std::string& id) override { return Unsupported(); }
    TransferStatus RetryTransfer(const std::string& id) override { return Unsupported(); }
    TransferStatus SuspendTransfer(const std::string& id) override { return Unsupported(); }
    TransferStatus RestoreTransfer(const std::string& id) override { return Unsupported(); }
    TransferStatus CancelTransfer(const std::string& id, bool) override { return Unsupported(); }

private:
    // The answer to each operation these tests do not script: an Internal error rather than a
    // pretended success.
    static TransferStatus Unsupported() { return TransferStatus(TransferError::Internal); }

    // Mutable, as are the condition variable and the counts, because the const GetTransferStatus
    // locks, counts and notifies.
    mutable std::mutex mutex_;  // guards everything below
    mutable std::condition_variable changed_;
    std::map<std::string, TransferStatus> statuses_;
    mutable std::map<std::string, int> set_;     // statuses set per transfer
    mutable std::map<std::string, int> served_;  // the last of those the monitor was given
    std::vector<std::string> initialized_;
    std::vector<std::string> started_;
};

// Builds a status with an empty id, which Set or the test fills in. By default an error is final,
// not retryable.
TransferStatus Status(TransferState state, TransferError error = TransferError::None,
                      bool retryable = false) {
    TransferStatus status("", state);
    status.error = error;
    status.retryable = retryable;
    return status;
}

// The updater's logic on scripted transfers, showing into a recording view. The download
// manager is package "dm", the skin package "skin".
class UpdaterLogicTest : public ::testing::Test {
protected:
    UpdaterLogicTest() : params_("Marrick/Lumivo Update/ZRV") {
        params_.installFolder = dir_ / "install";
        // The skin goes inside the download manager's own bundle. The launch arguments name it
        // relative to this folder, as skin/skin.bin.
        params_.skinBasePath = dir_ / "install/Lumivo Update.app/Contents/Resources";
        params_.makerPartnerId = "maker";
        params_.partnerId = "partner";
        params_.downloadManagerId = "dm";
        params_.skinId = "skin";
        params_.name = "Sample Game";
        params_.folder = "Games";
        params_.packageId = "sample";
        params_.publicEdKey = std::string(43, 'A') + "=";  // 32 zero bytes
    }

    void Start() {
        auto transfers = std::make_unique<ScriptedTransfers>();
        // Keeps a plain pointer before ownership moves to the logic. It dangles once impl_ is
        // reset, until the next Start.
        transfers_ = transfers.get();
        impl_ = std::make_unique<UpdaterApplicationImpl>("Lumivo Update.app", view_, params_,
                                                         messages_, std::move(transfers));
    }

    // An installed download manager that notes every start in "launches.txt".
    void InstallDownloadManager() {
        dir_.Write("install/Lumivo Update.app/Contents/Info.plist",
                   "<plist><dict><key>CFBundleExecutable</key><string>run</string></dict>"
                   "</plist>");
        // Appends instead of overwriting, so a second launch would add a second line and fail the
        // comparison. echo joins the arguments with single spaces, which is why "Sample Game"
        // shows no quotes in the expected text.
        const std::string run =
            dir_.Write("install/Lumivo Update.app/Contents/MacOS/run",
                       "#!/bin/sh\necho \"$@\" >> '" + (dir_ / "launches.txt") + "'\n");
        fs::permissions(run, fs::owner_all);
    }

    testing::TempDir dir_;
    UpdaterParams params_;
    lumivo::LumivoUpdaterMessages messages_;
    RecordingView view_;
    ScriptedTransfers* transfers_ = nullptr;  // owned by impl_
    // Declared last so that it is destroyed first: its destructor joins the monitor's thread,
    // which may still be using the view, the messages and the folder above.
    std::unique_ptr<UpdaterApplicationImpl> impl_;
};

TEST_F(UpdaterLogicTest, OnlyTheDownloadManagerMovesTheBar) {
    Start();
    struct Case {
        const char* name;
        std::string id;
        TransferState state;
        TransferError error;
        std::uint64_t progress, total;
        int percent;  // -1: nothing shown
    };
    // The rows pin rounding and limits: 1 of 200 is exactly 0.5 % and shows 1, while 1 of 201 is
    // just under 0.5 % and shows 0. 150 of 100 is held at 100, and a total of 0 counts as 100
    // instead of dividing by zero.
    const std::vector<Case> cases = {
        {"a third", "dm", TransferState::Transferring, TransferError::None, 1, 3, 33},
        {"two thirds round up", "dm", TransferState::Transferring, TransferError::None, 2, 3, 67},
        {"a half percent rounds up", "dm", TransferState::Transferring, TransferError::None, 1, 200,
         1},
        {"below a half percent", "dm", TransferState::Transferring, TransferError::None, 1, 201, 0},
        {"99.9 rounds to 100", "dm", TransferState::Transferring, TransferError::None, 999, 1000,
         100},
        {"more than the total", "dm", TransferState::Transferring, TransferError::None, 150, 100,
         100},
        {"total 0", "dm", TransferState::Transferring, TransferError::None, 0, 0, 100},
        {"the skin", "skin", TransferState::Transferring, TransferError::None, 1, 2, -1},
        {"not transferring", "dm", TransferState::Initialized, TransferError::None, 1, 2, -1},
        {"with an error", "dm", TransferState::Transferring, TransferError::ConnectionFailed, 1, 2,
         -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Start and the earlier rows have already left entries, so each row is judged by what it
        // adds.
        const std::size_t before = view_.All().size();
        TransferStatus status = Status(c.state, c.error, true);
        status.transferId = c.id;
        status.progressBytes = c.progress;
        status.totalBytes = c.total;
        // Straight to the callback: the monitor meanwhile sees both transfers initializing,
        // which shows nothing.
        impl_->OnTransferUpdate(status);
        const auto shown = view_.All();
        if (c.percent < 0) {
            // Not even a dialog may be added. The row with an error reaches this callback alone,
            // whereas the whole runs below expect a dialog for the same error.
            EXPECT_EQ(shown.size(), before);
        } else {
            ASSERT_EQ(shown.size(), before + 1);
            EXPECT_EQ(shown.back().kind, Shown::Progress);
            EXPECT_EQ(shown.back().percent, c.percent);
        }
    }
}

// Whole runs through the real monitor and its thread: the statuses are set one after another,
// each once the previous one was reported.
TEST_F(UpdaterLogicTest, LaunchesOnceWhenBothCompleteAndShowsErrors) {
    InstallDownloadManager();
    const std::string unexpected = messages_.FromTransferError(TransferError::PackageUnavailable);
    struct Step {
        std::string id;
        TransferStatus status;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool launched;
        std::string dialog;  // the dialog's message, empty for none
    };
    const TransferStatus completed = Status(TransferState::Completed);
    // Both orders of completion must launch. One canceled or suspended transfer prevents the
    // launch even though the other completes, and it raises no dialog. An error gives its dialog
    // whether or not it is retryable.
    const std::vector<Case> cases = {
        {"skin first", {{"skin", completed}, {"dm", completed}}, true, ""},
        {"download manager first", {{"dm", completed}, {"skin", completed}}, true, ""},
        {"canceled", {{"dm", Status(TransferState::Canceled)}, {"skin", completed}}, false, ""},
        {"suspended", {{"skin", Status(TransferState::Suspended)}, {"dm", completed}}, false, ""},
        {"retryable error",
         {{"dm", Status(TransferState::Transferring, TransferError::ConnectionFailed, true)}},
         false,
         messages_.FromTransferError(TransferError::ConnectionFailed)},
        {"error for good",
         {{"skin", completed},
          {"dm", Status(TransferState::Transferring, TransferError::WriteFailed)}},
         false,
         messages_.FromTransferError(TransferError::WriteFailed)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The folder and the view are shared by all cases, so traces of the previous run must go
        // before the next Start.
        fs::remove(dir_ / "launches.txt");
        view_.Clear();
        Start();
        for (const auto& step : c.steps) {
            TransferStatus status = step.status;
            // The logic joins the package id and this path for the skin argument: "skin" and
            // "skin.bin" become skin/skin.bin.
            if (status.state == TransferState::Completed) status.runPath = step.id + ".bin";
            transfers_->Set(step.id, status);
            // Without this wait the monitor could find both statuses at once, and the order of the
            // steps would no longer be tested.
            ASSERT_TRUE(transfers_->WaitUntilServed(step.id));
        }
        impl_.reset();  // joins the monitor's thread: every callback has returned

        const std::string launching = "Launching Lumivo Update (Sample Game)";
        std::vector<std::string> expectedProgress = {"Calculating time remaining"};
        if (c.launched) expectedProgress.push_back(launching);
        EXPECT_EQ(view_.Texts(Shown::Progress).size(), expectedProgress.size());
        EXPECT_EQ(view_.Texts(Shown::Progress).back(), expectedProgress.back());
        // A bare close belongs to a launch. After an error the dialog call closes the window
        // itself, so no Close is recorded.
        EXPECT_EQ(view_.Texts(Shown::Close).size(), c.launched ? 1u : 0u);
        if (c.dialog.empty()) {
            EXPECT_TRUE(view_.Texts(Shown::Dialog).empty());
        } else {
            EXPECT_EQ(view_.Texts(Shown::Dialog),
                      std::vector<std::string>{"Lumivo Update (Sample Game) Error: " + c.dialog});
        }
        if (c.launched) {
            // The launched program runs on its own; wait for its note.
            for (auto waited = 0ms; dir_.Read("launches.txt").empty() && waited < kHangGuard;
                 waited += 10ms) {
                std::this_thread::sleep_for(10ms);
            }
            EXPECT_EQ(dir_.Read("launches.txt"),
                      "-id partner -package sample -name Sample Game -folder Games -skin "
                      "skin/skin.bin\n");
        }
    }
}

// The one dialog of the launch error.
std::vector<std::string> LaunchErrorDialog() {
    return {"Lumivo Update (Sample Game) Error: Lumivo Update (Sample Game) could not be launched. "
            "Please visit " +
            std::string(lumivo::LumivoUpdaterMessages::kSupportHost) + " for further assistance."};
}

TEST_F(UpdaterLogicTest, WithoutAValidPublisherKeyNothingIsFetched) {
    // Three ways to be invalid: no key, a character outside the base64 alphabet, and proper base64
    // that decodes to just 3 bytes.
    for (const std::string key : {"", "not*base64", "AAAA"}) {
        SCOPED_TRACE(key);
        params_.publicEdKey = key;
        view_.Clear();
        Start();
        // Checked right after Start with no wait, so the refusal has to happen while the logic is
        // being constructed.
        EXPECT_TRUE(transfers_->Initialized().empty());
        EXPECT_EQ(view_.Texts(Shown::Dialog), LaunchErrorDialog());
        // Ends this case's logic before the next one changes params_ and clears the view.
        impl_.reset();
    }
}

TEST_F(UpdaterLogicTest, WithAnUnknownSchemeOrAMissingCaBundleNothingIsFetched) {
    params_.resourcesDir = dir_ / "Resources";
    dir_.Write("Resources/ca.pem", "-----BEGIN CERTIFICATE-----\n");
    // The last name resolves to the ca.pem written above, so it is refused for its path, which
    // leaves the folder and comes back, and not because the file is missing.
    const std::pair<std::string, std::string> cases[] = {
        {"ftp", ""}, {"https", "missing.pem"}, {"https", "../Resources/ca.pem"}};
    for (const auto& [scheme, bundle] : cases) {
        SCOPED_TRACE(scheme + " " + bundle);
        params_.urlScheme = scheme;
        params_.caBundle = bundle;
        view_.Clear();
        Start();
        EXPECT_TRUE(transfers_->Initialized().empty());
        EXPECT_EQ(view_.Texts(Shown::Dialog), LaunchErrorDialog());
        impl_.reset();
    }
}

// Whether thread `tid` of this process is blocked in the kernel.
bool Asleep(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(in, line);
    // The state follows the name, which is in parentheses and may itself hold any character.
    const std::size_t close = line.rfind(')');
    // In "12 (a) b) S 1" the last parenthesis ends the name, and the state stands two characters
    // after it. The length check keeps a cut-off line from being read past its end.
    return close != std::string::npos && close + 2 < line.size() &&
           (line[close + 2] == 'S' || line[close + 2] == 'D');
}

// Closing the window destroys the logic while the monitor's thread may be starting a transfer;
// the callback goes on after StartTransfer and must still find everything it uses.
TEST_F(UpdaterLogicTest, DestroyedWhileATransferStarts) {
    std::mutex mutex;  // guards the two below
    std::condition_variable changed;
    bool starting = false;
    // 0 stands for not yet known; real thread ids are positive.
    pid_t destroyer = 0;
    Start();
    // Set before "dm" becomes Initialized, the state that makes the monitor start it, because the
    // lock of the fake does not cover onStart.
    transfers_->onStart = [&](const std::string&) {
        std::unique_lock lock(mutex);
        starting = true;
        changed.notify_all();
        changed.wait(lock, [&] { return destroyer != 0; });
        lock.unlock();
        // The destroying thread sleeps only once it waits for this thread to end.
        while (!Asleep(destroyer)) std::this_thread::sleep_for(1ms);
    };
    transfers_->Set("dm", Status(TransferState::Initialized));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, kHangGuard, [&] { return starting; }));
        // The kernel's thread id, since /proc lists threads by it. It must be taken on the thread
        // that resets impl_ below.
        destroyer = gettid();
        changed.notify_all();
    }
    // Blocks in the join, which Asleep then sees, and so lets the callback go on. From there the
    // callback runs while destruction is under way, so members it uses must outlive the join.
    impl_.reset();
    EXPECT_TRUE(fs::is_directory(dir_ / "install"));
}

}  // namespace
}  // namespace qrn::updater::posix
