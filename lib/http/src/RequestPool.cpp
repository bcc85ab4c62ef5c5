#include "qrn/http/RequestPool.h"

namespace qrn::http {

std::shared_ptr<RoundRobinRequestPool> RoundRobinRequestPool::Create() {
    return std::make_shared<RoundRobinRequestPool>();
}

void RoundRobinRequestPool::MakeAvailable(const std::shared_ptr<Request>& request) {
    if (!available_.insert(request).second) return;
    try {
        queue_.push_back(request);
    } catch (...) {
        available_.erase(request);
        throw;
    }
}

void RoundRobinRequestPool::Add(std::shared_ptr<Request> request, bool available) {
    std::lock_guard lock(mutex_);
    if (all_.insert(request).second && available) MakeAvailable(request);
}

std::shared_ptr<Request> RoundRobinRequestPool::Acquire(const Params& params,
                                                        std::shared_ptr<Proxy> proxy) {
    std::lock_guard lock(mutex_);
    while (!queue_.empty()) {
        std::shared_ptr<Request> request = std::move(queue_.front());
        queue_.pop_front();
        available_.erase(request);
        bool reset;
        try {
            reset = request->Reset(params, proxy);
        } catch (...) {
            // Neither handed out nor available: the pool forgets it rather than keep it for ever.
            all_.erase(request);
            throw;
        }
        if (reset) return request;
        // Still running elsewhere: its owner keeps it alive, the pool forgets it.
        all_.erase(request);
    }
    return nullptr;
}

void RoundRobinRequestPool::Release(std::shared_ptr<Request> request) {
    std::lock_guard lock(mutex_);
    if (all_.count(request) != 0) MakeAvailable(request);
}

PooledRequestWrapper::~PooledRequestWrapper() {
    try {
        pool_->Release(request_);
    } catch (...) {
        // A request that cannot be queued again is simply not reused.
    }
}

}  // namespace qrn::http
