#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "qrn/http/Request.h"

namespace qrn::http {

// Requests kept for reuse, so that their connection caches stay warm.
class RequestPool {
public:
    RequestPool() = default;
    virtual ~RequestPool() = default;
    RequestPool(const RequestPool&) = delete;
    RequestPool& operator=(const RequestPool&) = delete;

    // Registers a request; `available` makes it free for Acquire at once. Thread-safe.
    virtual void Add(std::shared_ptr<Request> request, bool available) = 0;
    // A free request reset to `params` and `proxy`, or null when none is free. Thread-safe.
    virtual std::shared_ptr<Request> Acquire(const Params& params,
                                             std::shared_ptr<Proxy> proxy) = 0;
    // Makes a request of the pool free again; others are ignored. Thread-safe.
    virtual void Release(std::shared_ptr<Request> request) = 0;
};

// Reuses the request released longest ago first.
class RoundRobinRequestPool : public RequestPool {
public:
    static std::shared_ptr<RoundRobinRequestPool> Create();

    void Add(std::shared_ptr<Request> request, bool available) override;
    std::shared_ptr<Request> Acquire(const Params& params, std::shared_ptr<Proxy> proxy) override;
    void Release(std::shared_ptr<Request> request) override;

private:
    // Called with mutex_ held.
    void MakeAvailable(const std::shared_ptr<Request>& request);
    // Takes the request out of the pool altogether.
    void Forget(const std::shared_ptr<Request>& request);

    // Guards every member below; never held while a request resets (and so looks up a proxy).
    std::recursive_mutex mutex_;
    std::unordered_set<std::shared_ptr<Request>> all_;
    std::unordered_set<std::shared_ptr<Request>> available_;
    // The members of available_ in the order they became available.
    std::deque<std::shared_ptr<Request>> queue_;
};

// A pooled request as handed out: forwards everything and releases the request on destruction.
class PooledRequestWrapper : public Request {
public:
    PooledRequestWrapper(std::shared_ptr<Request> request, std::shared_ptr<RequestPool> pool)
        : request_(std::move(request)), pool_(std::move(pool)) {}
    ~PooledRequestWrapper() override;

    Status GetResponse() override { return request_->GetResponse(); }
    Status GetStatus() const override { return request_->GetStatus(); }
    void Abort() override { request_->Abort(); }
    bool Reset(const Params& params, std::shared_ptr<Proxy> proxy) override {
        return request_->Reset(params, std::move(proxy));
    }

    const std::shared_ptr<Request>& GetRequest() const { return request_; }

private:
    std::shared_ptr<Request> request_;
    std::shared_ptr<RequestPool> pool_;
};

}  // namespace qrn::http
