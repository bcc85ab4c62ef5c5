#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "qrn/work/WorkManager.h"

namespace qrn {

// A fixed pool of threads running one io_context. On destruction it either runs every handler
// already posted (finishOnDestroy) or drops the queued ones; in both cases it waits for the
// running handlers. Must not be destroyed from one of its own threads.
class AsioWorkManager : public WorkManager {
public:
    AsioWorkManager(std::size_t threads, bool finishOnDestroy);
    ~AsioWorkManager() override;

    void StartFunctor(boost::function<void()> functor) override;
    void StartSimpleWorkRunner(SimpleWorkRunner runner) override;
    void StartWorkflowRunner(WorkflowRunner runner) override;

    std::size_t ThreadCount() const { return threadCount_; }
    // Whether the caller runs on one of this pool's threads.
    bool IsOwnThread() const;

protected:
    // For subclasses that post handlers of their own.
    boost::asio::io_context& IoContext() { return ioContext_; }
    // What the destructor does: finish or drop the queued handlers, then join the threads. A
    // subclass whose handlers use its own fields calls it in its destructor. Idempotent.
    void Stop();

private:
    void RunThread();

    boost::asio::io_context ioContext_;
    // Keeps run() from returning while the manager lives.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
    std::vector<std::thread> threads_;
    std::uint64_t threadCount_;
    bool finishOnDestroy_;
};

}  // namespace qrn
