#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "qrn/http/BoundedDataWriter.h"
#include "qrn/work/LimitedRetrySimpleWork.h"

#include "detail/OptimizedRequestParams.h"
#include "detail/TransferWork.h"

namespace qrn {

namespace http {
class Request;
}  // namespace http
class TransferSharedMapData;

// Writes a response body into the chunk's map and counts what it accepted as progress and as
// transferred bytes. Used by the one thread running the request.
class TransferHttpWriter : public http::BoundedDataWriter {
public:
    explicit TransferHttpWriter(std::shared_ptr<TransferSharedMapData> chunkData);

    http::Status Write(const void* bytes, std::size_t count) override;

private:
    const std::shared_ptr<TransferSharedMapData> chunkData_;
};

// Downloads one chunk from the node the optimizer chooses; a retryable failure is tried again at
// once on a node not yet tried for this chunk.
class OptimizedRequestChunkWork : public TransferWork, public LimitedRetrySimpleWork {
public:
    static std::shared_ptr<OptimizedRequestChunkWork> Create(
        std::shared_ptr<TransferWorkInterface> transfer,
        std::shared_ptr<TransferSharedMapData> chunkData, std::size_t maximumRetries);

    void Describe(boost::property_tree::ptree& tree) const override;
    using Work::Describe;

    // One request; blocks for the whole transfer. Called by one thread at a time.
    WorkStatus ExecuteTask() override;
    // Aborts the running request, if any. Thread-safe.
    void InterruptTask() override;
    // Free when the optimizer marked the attempt (exploration, or a time-out while the limits can
    // still grow), a bounded number of times per reset; otherwise counted. Called on the thread
    // running the task.
    bool Retry() const override;
    // Also forgets the free retries.
    void Reset() override;

    // For inspection between attempts (not while the task runs).
    const OptimizedRequestParams& Params() const { return params_; }

protected:
    friend struct detail::WorkAccess;
    OptimizedRequestChunkWork(std::shared_ptr<TransferWorkInterface> transfer,
                              std::shared_ptr<TransferSharedMapData> chunkData,
                              std::size_t maximumRetries);

private:
    WorkStatus RunRequest();
    // The end of the transfer when the node `host` was refused for its TLS (`cause`) before.
    static WorkStatus TlsRefusedStatus(const std::string& host, const std::string& cause);
    void SetCurrentRequest(std::shared_ptr<http::Request> request);

    const std::shared_ptr<TransferSharedMapData> chunkData_;
    OptimizedRequestParams params_;
    // Guards currentRequest_.
    mutable std::mutex requestMutex_;
    // The request of the attempt under way; null between attempts.
    std::shared_ptr<http::Request> currentRequest_;
    // Free retries since the last reset, at most maxUncountedRetries_: the larger of the counted
    // maximum and the nodes of the list (up to maxNodeRetries), plus one. Thread running the
    // task only.
    mutable std::size_t uncountedRetries_ = 0;
    std::size_t maxUncountedRetries_ = 0;
};

}  // namespace qrn
