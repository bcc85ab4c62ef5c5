/*
 * Builds HTTP requests, either standalone or drawn from a session's pool. The overloads end in
 * CreateImpl, which the curl factory implements with its own TLS options. With a pooled session,
 * an idle request is reset and reused if there is one, otherwise a new one is made and registered,
 * and the caller gets it inside a wrapper that gives it back on destruction.
 */
#include "qrn/http/RequestFactory.h"

#include "qrn/http/RequestPool.h"
#include "qrn/http/Session.h"

#include "CurlRequest.h"

namespace qrn::http {

std::shared_ptr<Request> RequestFactory::Create(const Params& params) {
    return Create(params, proxyFactory_.GetProxy());
}

std::shared_ptr<Request> RequestFactory::Create(const Params& params,
                                                std::shared_ptr<Proxy> proxy) {
    return CreateImpl(params, std::move(proxy));
}

std::shared_ptr<Request> RequestFactory::Create(const Params& params,
                                                const std::shared_ptr<Session>& session) {
    if (!session || !session->GetPool()) return Create(params);
    std::shared_ptr<Proxy> proxy = session->GetProxy();
    if (!proxy) {
        // Resolved once per session; two racing first requests may both ask, the later wins.
        proxy = proxyFactory_.GetProxy();
        session->SetProxy(proxy);
    }
    const std::shared_ptr<RequestPool>& pool = session->GetPool();
    std::shared_ptr<Request> request = pool->Acquire(params, proxy);
    if (!request) {
        request = CreateImpl(params, proxy);
        // Registered but not available, since this caller is about to use it. The wrapper's
        // Release queues it later, and Release ignores requests the pool does not know.
        pool->Add(request, false);
    }
    return std::make_shared<PooledRequestWrapper>(std::move(request), pool);
}

std::shared_ptr<Request> MakeCurlRequest(const Params& params, std::shared_ptr<Proxy> proxy,
                                         TlsOptions tls) {
    return std::make_shared<CurlRequest>(params, std::move(proxy), std::move(tls));
}

std::shared_ptr<Request> CurlRequestFactory::CreateImpl(const Params& params,
                                                        std::shared_ptr<Proxy> proxy) {
    return MakeCurlRequest(params, std::move(proxy), tls_);
}

}  // namespace qrn::http
