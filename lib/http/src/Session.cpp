/*
 * Keeps the proxy shared by a session's requests behind a mutex, so concurrent requests can read
 * and replace it, and pairs each factory-made session with a new round-robin pool.
 */
#include "qrn/http/Session.h"

namespace qrn::http {

std::shared_ptr<Session> Session::Create(std::shared_ptr<RequestPool> pool) {
    return std::make_shared<Session>(std::move(pool));
}

std::shared_ptr<Proxy> Session::GetProxy() const {
    std::lock_guard lock(mutex_);
    return proxy_;
}

void Session::SetProxy(std::shared_ptr<Proxy> proxy) {
    std::lock_guard lock(mutex_);
    proxy_ = std::move(proxy);
}

std::shared_ptr<Session> RoundRobinSessionFactory::Create() {
    return Session::Create(RoundRobinRequestPool::Create());
}

}  // namespace qrn::http
