#include "qrn/work/WorkManager.h"

#include <boost/asio/post.hpp>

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
    : guard_(boost::asio::make_work_guard(ioContext_)),
      threadCount_(threads),
      finishOnDestroy_(finishOnDestroy) {
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { RunThread(); });
}

AsioWorkManager::~AsioWorkManager() { Stop(); }

void AsioWorkManager::Stop() {
    if (finishOnDestroy_) {
        // run() returns once no handler is left, including those posted by running handlers.
        guard_.reset();
    } else {
        ioContext_.stop();
    }
    for (auto& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
}

namespace {

// The pool whose thread this is; null on other threads.
thread_local const AsioWorkManager* tOwnPool = nullptr;

}  // namespace

bool AsioWorkManager::IsOwnThread() const { return tOwnPool == this; }

void AsioWorkManager::RunThread() {
    tOwnPool = this;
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
    boost::asio::post(ioContext_, [functor = std::move(functor)] {
        try {
            functor();
        } catch (...) {
        }
    });
}

void AsioWorkManager::StartSimpleWorkRunner(SimpleWorkRunner runner) {
    boost::asio::post(ioContext_, std::move(runner));
}

void AsioWorkManager::StartWorkflowRunner(WorkflowRunner runner) {
    boost::asio::post(ioContext_, std::move(runner));
}

}  // namespace qrn
