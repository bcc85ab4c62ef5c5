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
    while (true) {
        std::shared_ptr<Request> request;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) return nullptr;
            request = std::move(queue_.front());
            queue_.pop_front();
            available_.erase(request);
        }
        // Out of the queue the request is this caller's alone. Its reset looks up the proxy,
        // which may take as long as a configuration script's time limit: never under the lock,
        // which every other request of the pool needs.
        bool reset;
        try {
            reset = request->Reset(params, proxy);
        } catch (...) {
            // Neither handed out nor available: the pool forgets it rather than keep it for ever.
            Forget(request);
            throw;
        }
        if (reset) return request;
        // Still running elsewhere: its owner keeps it alive, the pool forgets it.
        Forget(request);
    }
}

void RoundRobinRequestPool::Forget(const std::shared_ptr<Request>& request) {
    std::lock_guard lock(mutex_);
    all_.erase(request);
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
