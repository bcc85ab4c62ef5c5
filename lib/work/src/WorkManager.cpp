#include "qrn/work/WorkManager.h"

#include <algorithm>
#include <system_error>

#include "qrn/work/AsioWorkManager.h"
#include "qrn/work/SimpleWork.h"
#include "qrn/work/WorkExceptionData.h"
#include "qrn/work/Workflow.h"

namespace qrn {

void WorkManager::StartSimpleWork(std::shared_ptr<SimpleWork> work) {
    work->Reset();
    StartSimpleWorkRunner(SimpleWorkRunner(std::move(work)));
}

WorkflowRunner::WorkflowRunner(std::shared_ptr<SimpleWork> work, std::shared_ptr<Workflow> workflow,
                               std::atomic<std::size_t>* waiting)
    : work_(std::move(work)), workflow_(std::move(workflow)), waiting_(waiting) {}

void WorkflowRunner::operator()() const {
    if (waiting_) waiting_->fetch_sub(1);
    try {
        // The leaf that the finished one made ready runs on this thread, saving a hand-off
        // through the pool's queue; after a few the thread goes back to the queue, so that other
        // workflows sharing the pool get their turn.
        std::shared_ptr<SimpleWork> work = work_;
        for (std::size_t run = 1; work; ++run) {
            const WorkStatus status = work->Execute();
            work->CompleteCallbacks(status);
            if (run < kMaxRunsInARow) {
                work = workflow_->OnSimpleWorkCompleteTakeNext(std::move(work), status);
            } else {
                workflow_->OnSimpleWorkComplete(std::move(work), status);
                work = nullptr;
            }
        }
    } catch (...) {
        workflow_->Kill(
            WorkStatus(WorkResult::Error, WorkExceptionData::Create(std::current_exception())));
    }
}

SimpleWorkRunner::SimpleWorkRunner(std::shared_ptr<SimpleWork> work) : work_(std::move(work)) {}

void SimpleWorkRunner::operator()() const {
    try {
        const WorkStatus status = work_->Execute();
        work_->CompleteCallbacks(status);
    } catch (...) {
        // Nobody waits for a work run outside a workflow.
    }
}

AsioWorkManager::AsioWorkManager(std::size_t threads, bool finishOnDestroy)
    : AsioWorkManager(threads, finishOnDestroy, threads) {}

AsioWorkManager::AsioWorkManager(std::size_t threads, bool finishOnDestroy,
                                 std::size_t startedThreads)
    : guard_(boost::asio::make_work_guard(ioContext_)),
      threadCount_(threads),
      finishOnDestroy_(finishOnDestroy) {
    threads_.reserve(threads);
    for (std::size_t i = 0; i < std::min(threads, startedThreads); ++i) {
        threads_.emplace_back([this] { RunThread(); });
    }
    started_.store(threads_.size());
}

AsioWorkManager::~AsioWorkManager() { Stop(); }

void AsioWorkManager::Stop() {
    {
        std::lock_guard lock(threadsMutex_);
        if (stopping_) return;
        stopping_ = true;
        // A handler posted just now, whose thread is refused from here on, still runs when the
        // queue must be finished.
        if (finishOnDestroy_ && threads_.empty() && pending_.load() > 0 && threadCount_ > 0) {
            threads_.emplace_back([this] { RunThread(); });
            started_.store(threads_.size());
        }
    }
    if (finishOnDestroy_) {
        // run() returns once no handler is left, including those posted by running handlers.
        guard_.reset();
    } else {
        ioContext_.stop();
    }
    // No thread is added once stopping_ is set.
    for (auto& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
}

std::size_t AsioWorkManager::StartedThreads() const { return started_.load(); }

void AsioWorkManager::Grow() {
    // Without the lock first: once the pool is full, or a started thread is free, every post
    // passes here.
    const std::size_t started = started_.load();
    if (started >= threadCount_ || pending_.load() <= started) return;
    // The thread being started looks again once it runs.
    if (starting_.exchange(true)) return;
    std::lock_guard lock(threadsMutex_);
    if (stopping_ || threads_.size() >= threadCount_ || pending_.load() <= threads_.size()) {
        starting_.store(false);
        return;
    }
    try {
        threads_.emplace_back([this] { RunThread(); });
        started_.store(threads_.size());
    } catch (const std::system_error&) {
        starting_.store(false);
        // The threads already running take the handler in turn; with none, nothing would.
        if (threads_.empty()) throw;
    }
}

namespace {

// The pool whose thread this is; null on other threads.
thread_local const AsioWorkManager* tOwnPool = nullptr;

}  // namespace

bool AsioWorkManager::IsOwnThread() const { return tOwnPool == this; }

void AsioWorkManager::RunThread() {
    tOwnPool = this;
    // Handlers posted while this thread started may want more threads.
    if (starting_.exchange(false)) Grow();
    // A handler that throws must not end the thread: the pool keeps its size.
    for (;;) {
        try {
            ioContext_.run();
            return;
        } catch (...) {
        }
    }
}

void AsioWorkManager::StartFunctor(boost::function<void()> functor) {
    Post([functor = std::move(functor)] {
        try {
            functor();
        } catch (...) {
        }
    });
}

void AsioWorkManager::StartSimpleWorkRunner(SimpleWorkRunner runner) { Post(std::move(runner)); }

void AsioWorkManager::StartWorkflowRunner(WorkflowRunner runner) { Post(std::move(runner)); }

}  // namespace qrn
