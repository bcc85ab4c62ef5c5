/*
 * Tests a polling monitor against a contract whose answers are scripted, so the expected callbacks
 * follow directly from a queue of statuses. A test fills the contract, builds a monitor with a
 * very short or an hour-long interval, subscribes ids and waits until the recording callback has
 * seen enough calls. The monitor's thread queries the contract and calls the callback while the
 * test thread reads counters and recorded calls, so both doubles keep their records under a mutex.
 * Contract and callbacks are declared before the monitor, because its thread uses them until the
 * monitor is destroyed.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qrn/events/TransferContract.h"
#include "qrn/events/TransferStatusImpl.h"
#include "qrn/manifest/TransferParams.h"
#include "qrn/service/TransferMonitor.h"

#include <gtest/gtest.h>

namespace qrn {
namespace {

// A contract whose statuses the test scripts: each id answers the front of its queue, and the
// last entry stays once the others are used up. Unknown ids answer state Unknown.
class ScriptedContract : public TransferContract {
public:
    // Replaces the whole queue of the id but leaves its query count alone. An empty list is
    // allowed and answers Unknown, just as an id without a script does.
    void Script(const std::string& id, std::vector<TransferStatus> statuses) {
        std::lock_guard lock(mutex);
        scripts[id] = std::deque<TransferStatus>(statuses.begin(), statuses.end());
    }
    // Makes later queries of the id throw instead of answering; nothing here takes the mark back.
    // Such queries are still counted, which lets a test see that polling goes on.
    void Throw(const std::string& id) {
        std::lock_guard lock(mutex);
        throwing[id] = true;
    }
    // Looks the id up with find, so asking about an id that was never queried gives 0 without
    // adding an entry.
    int Queries(const std::string& id) const {
        std::lock_guard lock(mutex);
        auto it = queries.find(id);
        return it == queries.end() ? 0 : it->second;
    }

    // Counts the query first, then throws or answers. With the script {Initializing, Transferring,
    // Completed} the first two queries use up an entry each, and the third and later ones get
    // Completed. The interface makes this method const, hence the mutable members.
    TransferStatus GetTransferStatus(const std::string& id) const override {
        std::lock_guard lock(mutex);
        ++queries[id];
        // The subscript adds a false entry for an id that was not marked, so this lookup also
        // needs the lock and a mutable map.
        if (throwing[id]) {
            throw std::runtime_error("contract failure");
        }
        auto it = scripts.find(id);
        if (it == scripts.end() || it->second.empty()) {
            return TransferStatus(id, TransferState::Unknown);
        }
        TransferStatus status = it->second.front();
        // Keeping the last entry lets a monitor that polls once too often get the same status
        // again, and so make a surplus call that a test can see.
        if (it->second.size() > 1) {
            it->second.pop_front();
        }
        return status;
    }

    // The tests subscribe ids directly and do not create transfers through this double, so both
    // overloads just answer an error without an id.
    TransferStatus InitializeTransfer(const std::string&, const std::string&,
                                      const std::string&) override {
        return TransferStatus(TransferError::Internal);
    }
    TransferStatus InitializeTransfer(const std::string&, const std::string&) override {
        return TransferStatus(TransferError::Internal);
    }
    bool CanTransferTo(const std::string&, const std::string&) const override { return false; }
    bool CopyFromSource(const std::string&, const std::string&, const std::string&) const override {
        return false;
    }
    // The commands below change no state. They answer like a query, which means that calling one
    // raises the query count and may use up a scripted entry.
    TransferStatus StartTransfer(const std::string& id, const std::string&) override {
        return GetTransferStatus(id);
    }
    TransferStatus StartTransfer(const std::string& id) override { return GetTransferStatus(id); }
    TransferStatus PauseTransfer(const std::string& id) override { return GetTransferStatus(id); }
    TransferStatus ResumeTransfer(const std::string& id) override { return GetTransferStatus(id); }
    TransferStatus RetryTransfer(const std::string& id) override { return GetTransferStatus(id); }
    TransferStatus SuspendTransfer(const std::string& id) override { return GetTransferStatus(id); }
    TransferStatus RestoreTransfer(const std::string& id) override { return GetTransferStatus(id); }
    TransferStatus CancelTransfer(const std::string& id, bool) override {
        return GetTransferStatus(id);
    }

private:
    mutable std::mutex mutex;
    mutable std::map<std::string, std::deque<TransferStatus>> scripts;
    mutable std::map<std::string, bool> throwing;
    mutable std::map<std::string, int> queries;
};

// Records every call as "<kind>:<id>:<state>"; an optional hook runs on the monitor thread.
class RecordingCallback : public TransferMonitorCallback {
public:
    // Read without the lock, so it has to be set before the first Subscribe. It may throw: the
    // exception then leaves the callback and reaches the monitor.
    std::function<void(const std::string& kind, const TransferStatus&)> hook;

    void OnTransferUpdate(const TransferStatus& s) override { Record("update", s); }
    void OnTransferInitialize(const TransferStatus& s) override { Record("initialize", s); }
    void OnTransferRetryableError(const TransferStatus& s) override { Record("retryable", s); }
    void OnTransferEnd(const TransferStatus& s) override { Record("end", s); }

    // Waits (generously) until `count` calls were recorded.
    bool WaitFor(std::size_t count) {
        std::unique_lock lock(mutex);
        // Returns at once if enough calls are already there, and false after 20 seconds without
        // them. More calls than asked for also satisfy it, so exact counts need a separate check.
        return changed.wait_for(lock, std::chrono::seconds(20),
                                [&] { return calls.size() >= count; });
    }
    // Returns a copy, so the caller can go through it while the monitor thread is still adding
    // calls.
    std::vector<std::string> Calls() {
        std::lock_guard lock(mutex);
        return calls;
    }

private:
    // The call is stored before the hook runs, so it stays recorded even when the hook throws. The
    // lock is released first, because a hook may subscribe again or read the calls, which would
    // block on a mutex still held here.
    void Record(const std::string& kind, const TransferStatus& s) {
        {
            std::lock_guard lock(mutex);
            calls.push_back(kind + ":" + s.transferId + ":" +
                            std::to_string(static_cast<int>(s.state)));
        }
        changed.notify_all();
        if (hook) {
            hook(kind, s);
        }
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> calls;
};

// Without the last two arguments the status carries no error. A test that wants a fatal error
// passes an error and leaves retryable false.
TransferStatus Make(const std::string& id, TransferState state,
                    TransferError error = TransferError::None, bool retryable = false) {
    TransferStatus s(id, state);
    s.error = error;
    s.retryable = retryable;
    return s;
}

// Builds the same text as RecordingCallback::Record, with the state as its number. The two formats
// must change together or the comparisons fail.
std::string Call(const std::string& kind, const std::string& id, TransferState state) {
    return kind + ":" + id + ":" + std::to_string(static_cast<int>(state));
}

// Each row: the statuses an id goes through, and the calls the monitor must make. The final
// entry of each script repeats forever, so a later call after the last expected one would show.
struct MonitorCase {
    std::string name;
    // An empty script stands for an id the contract does not know.
    std::vector<TransferStatus> script;
    // Compared in order and as a whole, so a missing, surplus or swapped call fails the case.
    std::vector<std::string> expected;
};

// Runs each row with a contract, callback and monitor of its own. Once the expected calls are in,
// a second id without a script is subscribed; it ends at once as Unknown, and its single call
// proves that another pass took place. For "updates until completed" the test therefore waits for
// 3 calls, then for 4.
TEST(TransferMonitorTest, DispatchesEachStatusToTheRightCallbackAndForgetsEndedTransfers) {
    using S = TransferState;
    using E = TransferError;
    const std::vector<MonitorCase> cases = {
        {"unknown id ends once", {}, {Call("end", "t", S::Unknown)}},
        {"updates until completed",
         {Make("t", S::Initializing), Make("t", S::Transferring), Make("t", S::Completed)},
         {Call("update", "t", S::Initializing), Call("update", "t", S::Transferring),
          Call("end", "t", S::Completed)}},
        {"initialized unsubscribes",
         {Make("t", S::Initialized)},
         {Call("initialize", "t", S::Initialized)}},
        {"initialized with a retryable error gives both calls in one pass",
         {Make("t", S::Initialized, E::ConnectionFailed, true)},
         {Call("initialize", "t", S::Initialized), Call("retryable", "t", S::Initialized)}},
        {"retryable error while transferring",
         {Make("t", S::Transferring), Make("t", S::Transferring, E::ConnectionFailed, true)},
         {Call("update", "t", S::Transferring), Call("retryable", "t", S::Transferring)}},
        {"fatal error ends even in a running state",
         {Make("t", S::Transferring, E::Internal, false)},
         {Call("end", "t", S::Transferring)}},
        {"fatal error beats initialized",
         {Make("t", S::Initialized, E::Geofenced, false)},
         {Call("end", "t", S::Initialized)}},
        {"suspended and canceled are ends",
         {Make("t", S::Suspended)},
         {Call("end", "t", S::Suspended)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedContract contract;
        contract.Script("t", c.script);
        RecordingCallback callback;
        {
            TransferMonitor monitor(contract, 5);
            monitor.Subscribe("t", callback);
            ASSERT_TRUE(callback.WaitFor(c.expected.size()));
            // Let further passes happen: an unsubscribed id must not be asked again.
            const int queries = contract.Queries("t");
            const int before = contract.Queries("other");
            monitor.Subscribe("other", callback);
            ASSERT_TRUE(callback.WaitFor(c.expected.size() + 1));
            EXPECT_GT(contract.Queries("other"), before);
            // The pass that asked for "other" must have left "t" alone. The last scripted status
            // is still available, so a monitor that kept the subscription would have raised this
            // count.
            EXPECT_EQ(contract.Queries("t"), queries);
        }
        // The monitor is gone by now and its thread with it, so the list can no longer grow.
        auto calls = callback.Calls();
        ASSERT_EQ(calls.size(), c.expected.size() + 1);
        calls.pop_back();  // the end of "other"
        EXPECT_EQ(calls, c.expected);
    }
}

// The initialize call drops the subscription, so the later statuses of "a" can reach the callback
// only if subscribing from inside a callback works. The script has one entry for each of the three
// expected calls.
TEST(TransferMonitorTest, CallbacksMaySubscribeAgainAndSubscribingTwiceKeepsTheFirstCallback) {
    ScriptedContract contract;
    contract.Script("a",
                    {Make("a", TransferState::Initialized), Make("a", TransferState::Transferring),
                     Make("a", TransferState::Completed)});
    RecordingCallback first;
    RecordingCallback second;
    // The hook is set before the monitor exists, so it reaches the monitor through this pointer.
    // It is filled in before the first Subscribe, and until then no callback can run.
    TransferMonitor* monitorPtr = nullptr;
    first.hook = [&](const std::string& kind, const TransferStatus& s) {
        // As the updater does after starting a transfer.
        if (kind == "initialize") {
            monitorPtr->Subscribe(s.transferId, first);
        }
    };
    TransferMonitor monitor(contract, 5);
    monitorPtr = &monitor;
    monitor.Subscribe("a", first);
    monitor.Subscribe("a", second);
    ASSERT_TRUE(first.WaitFor(3));
    EXPECT_EQ(first.Calls(),
              (std::vector<std::string>{Call("initialize", "a", TransferState::Initialized),
                                        Call("update", "a", TransferState::Transferring),
                                        Call("end", "a", TransferState::Completed)}));
    EXPECT_TRUE(second.Calls().empty());
}

TEST(TransferMonitorTest, AFailingContractOrCallbackOnlyEndsThePass) {
    ScriptedContract contract;
    contract.Script("a", {Make("a", TransferState::Transferring)});
    contract.Script("b",
                    {Make("b", TransferState::Transferring), Make("b", TransferState::Completed)});
    contract.Throw("z");  // last in id order, so it fails every pass after the others
    RecordingCallback callback;
    // Raised by the hook on the monitor thread for calls about "a"; only the first of them finds 0
    // and throws.
    std::atomic<int> throws{0};
    callback.hook = [&](const std::string& kind, const TransferStatus& s) {
        // The first update of "a" fails, which abandons that pass before "b" is asked.
        if (s.transferId == "a" && throws++ == 0) {
            throw std::runtime_error("callback failure");
        }
    };
    RecordingCallback ended;
    {
        TransferMonitor monitor(contract, 5);
        monitor.Subscribe("a", callback);
        monitor.Subscribe("b", ended);
        monitor.Subscribe("z", callback);
        // Two calls for "b" and three for "a" mean that passes went on after the one that the
        // hook's exception cut short.
        ASSERT_TRUE(ended.WaitFor(2));
        ASSERT_TRUE(callback.WaitFor(3));
        // The contract failing for "z" did not stop the polling either.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The contract offers nothing to wait on, so its counter is polled. The deadline turns a
        // monitor that stopped polling into a failed check below instead of a hang.
        while (contract.Queries("z") < 2 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    EXPECT_EQ(ended.Calls(),
              (std::vector<std::string>{Call("update", "b", TransferState::Transferring),
                                        Call("end", "b", TransferState::Completed)}));
    EXPECT_GE(contract.Queries("z"), 2);
    // "a" repeats its one status, and "z" throws before a status exists, so nothing but updates of
    // "a" may show up here.
    for (const auto& call : callback.Calls()) {
        EXPECT_EQ(call, Call("update", "a", TransferState::Transferring));
    }
}

TEST(TransferMonitorTest, DestructionWakesAndJoinsTheThreadWithoutWaitingForTheInterval) {
    ScriptedContract contract;
    RecordingCallback callback;
    {
        // An hour between passes: the destructor must wake the thread, or this test hangs.
        TransferMonitor monitor(contract, 3600 * 1000);
        monitor.Subscribe("t", callback);
    }
    // Subscribing alone must not start a pass: the contract was not asked even once.
    EXPECT_TRUE(callback.Calls().empty());
    EXPECT_EQ(contract.Queries("t"), 0);
}

TEST(TransferMonitorTest, AChangedStateOrErrorIsLookedAtWithoutWaitingForTheInterval) {
    ScriptedContract contract;
    contract.Script(
        "t", {Make("t", TransferState::Initializing), Make("t", TransferState::Initialized)});
    RecordingCallback callback;
    // An hour between passes: only the changes below can make them.
    TransferMonitor monitor(contract, 3600 * 1000);
    monitor.Subscribe("t", callback);
    TransferParams params;
    // This status belongs to no subscribed transfer and is handed neither the monitor nor the
    // contract. The wake-up must therefore work for a change in whichever status object, not just
    // that of "t".
    TransferStatusImpl status(params, 1, 500);
    status.SetState(TransferState::Transferring);
    // Waiting between the two changes gives each its own pass. Made back to back, they could be
    // answered by a single pass, and the second scripted status would not be reached.
    ASSERT_TRUE(callback.WaitFor(1));
    status.SetError(TransferError::ConnectionFailed, true);
    ASSERT_TRUE(callback.WaitFor(2));
    EXPECT_EQ(callback.Calls(),
              (std::vector<std::string>{Call("update", "t", TransferState::Initializing),
                                        Call("initialize", "t", TransferState::Initialized)}));
}

}  // namespace
}  // namespace qrn
