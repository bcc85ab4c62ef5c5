#pragma once

#include <memory>
#include <mutex>

#include "qrn/http/Proxy.h"
#include "qrn/http/RequestPool.h"

namespace qrn::http {

// The requests of one transfer (or of the analytics): a pool and the proxy resolved for them.
class Session {
public:
    static std::shared_ptr<Session> Create(std::shared_ptr<RequestPool> pool);
    explicit Session(std::shared_ptr<RequestPool> pool) : pool_(std::move(pool)) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const std::shared_ptr<RequestPool>& GetPool() const { return pool_; }
    // May be null until the first request. Thread-safe.
    std::shared_ptr<Proxy> GetProxy() const;
    // Thread-safe.
    void SetProxy(std::shared_ptr<Proxy> proxy);

private:
    // Guards proxy_.
    mutable std::mutex mutex_;
    const std::shared_ptr<RequestPool> pool_;
    std::shared_ptr<Proxy> proxy_;
};

class SessionFactory {
public:
    virtual ~SessionFactory() = default;
    // Thread-safe.
    virtual std::shared_ptr<Session> Create() = 0;
};

// Sessions over RoundRobinRequestPool.
class RoundRobinSessionFactory : public SessionFactory {
public:
    std::shared_ptr<Session> Create() override;
};

}  // namespace qrn::http
