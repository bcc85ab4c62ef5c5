#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "qrn/work/WorkManager.h"

namespace qrn {

// A pool of `threads` threads running one io_context. On destruction it either runs every handler
// already posted (finishOnDestroy) or drops the queued ones; in both cases it waits for the
// running handlers. Must not be destroyed from one of its own threads.
class AsioWorkManager : public WorkManager {
public:
    AsioWorkManager(std::size_t threads, bool finishOnDestroy);
    // Starts only `startedThreads` of them at once; each of the others is started when a handler
    // is posted while every started thread has one. A thread costs a few hundred microseconds to
    // start and to join, which a pool that is seldom full need not pay for all of them. The
    // poster starts at most one thread at a time; a thread it started starts the next one, if
    // still wanted, before it takes handlers, so a burst of posts (often made under the caller's
    // lock) costs its poster one start instead of one per thread. A handler posted just before
    // a pool that drops its queue is destroyed is more likely to be dropped while its thread
    // starts.
    AsioWorkManager(std::size_t threads, bool finishOnDestroy, std::size_t startedThreads);
    ~AsioWorkManager() override;

    void StartFunctor(boost::function<void()> functor) override;
    void StartSimpleWorkRunner(SimpleWorkRunner runner) override;
    void StartWorkflowRunner(WorkflowRunner runner) override;

    // The most threads the pool runs.
    std::size_t ThreadCount() const { return threadCount_; }
    // The threads started so far.
    std::size_t StartedThreads() const;
    // Whether the caller runs on one of this pool's threads.
    bool IsOwnThread() const;
    // What the destructor does: finish or drop the queued handlers, then join the threads;
    // handlers posted afterwards never run. A subclass whose handlers use its own fields calls
    // it in its destructor. Idempotent; not from one of the pool's threads.
    void Stop();

protected:
    // For subclasses that look at the context; they post their handlers with Post.
    boost::asio::io_context& IoContext() { return ioContext_; }
    // Queues `handler`, starting a thread when the started ones are all busy.
    template <class Handler>
    void Post(Handler handler) {
        pending_.fetch_add(1);
        boost::asio::post(ioContext_, [this, handler = std::move(handler)]() mutable {
            // Counted as finished however it ends.
            const Finished finished{pending_};
            handler();
        });
        Grow();
    }

private:
    struct Finished {
        std::atomic<std::size_t>& pending;
        ~Finished() { pending.fetch_sub(1); }
    };

    void RunThread();
    // Starts one more thread while fewer run than handlers are queued or running, unless a
    // thread being started will look again.
    void Grow();

    boost::asio::io_context ioContext_;
    // Keeps run() from returning while the manager lives.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
    // Handlers posted and not yet finished.
    std::atomic<std::size_t> pending_{0};
    std::mutex threadsMutex_;  // guards threads_ and stopping_
    std::vector<std::thread> threads_;
    // threads_.size(), for reading without the lock.
    std::atomic<std::size_t> started_{0};
    // A thread started by Grow has not yet looked whether another one is wanted.
    std::atomic<bool> starting_{false};
    bool stopping_ = false;
    std::uint64_t threadCount_;
    bool finishOnDestroy_;
};

}  // namespace qrn
