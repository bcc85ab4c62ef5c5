#include <atomic>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "qrn/http/DirectProxy.h"
#include "qrn/http/RequestFactory.h"
#include "qrn/http/RequestPool.h"
#include "qrn/http/Session.h"
#include "qrn/http/StringstreamWriter.h"
#include "qrn/testing/TestNode.h"

#include <gtest/gtest.h>

#include "HttpTestSupport.h"

namespace qrn::http {
namespace {

using qrn::testing::TestNode;
using testing::Pattern;

// Counts the proxies it hands out.
class CountingProxyFactory : public ProxyFactory {
public:
    std::shared_ptr<Proxy> GetProxy() override {
        ++count;
        return std::make_shared<DirectProxy>();
    }
    std::atomic<int> count{0};
};

// A request that only records what the pool does with it.
class FakeRequest : public Request {
public:
    explicit FakeRequest(bool acceptsReset = true) : acceptsReset_(acceptsReset) {}
    Status GetResponse() override { return Status(State::Succeeded, 0); }
    Status GetStatus() const override { return Status(); }
    void Abort() override {}
    bool Reset(const Params& params, std::shared_ptr<Proxy>) override {
        ++resets;
        if (acceptsReset_) url = params.url;
        return acceptsReset_;
    }
    int resets = 0;
    std::string url;

private:
    bool acceptsReset_;
};

// The libcurl request behind a pooled one.
std::shared_ptr<Request> Inner(const std::shared_ptr<Request>& request) {
    const auto* wrapper = dynamic_cast<const PooledRequestWrapper*>(request.get());
    return wrapper ? wrapper->GetRequest() : nullptr;
}

class PoolTest : public ::testing::Test {
protected:
    PoolTest() : factory_(proxies_), session_(RoundRobinSessionFactory().Create()) {
        node_.AddFile("/a", Pattern(5000));
        node_.AddFile("/b", Pattern(7000));
    }

    CountingProxyFactory proxies_;
    CurlRequestFactory factory_;
    std::shared_ptr<Session> session_;
    TestNode node_;
    std::stringstream body_;
    StringstreamWriter writer_{body_};
};

TEST_F(PoolTest, SequentialRequestsShareOneHandleAndConnection) {
    std::shared_ptr<Request> first = factory_.Create(Params(node_.Url("/a"), writer_), session_);
    EXPECT_EQ(first->GetResponse().state, State::Succeeded);
    const std::shared_ptr<Request> handle = Inner(first);
    ASSERT_NE(handle, nullptr);
    first.reset();

    std::shared_ptr<Request> second = factory_.Create(Params(node_.Url("/b"), writer_), session_);
    EXPECT_EQ(Inner(second), handle);
    EXPECT_EQ(second->GetStatus().state, State::NotStarted);
    EXPECT_EQ(second->GetResponse().state, State::Succeeded);
    EXPECT_EQ(body_.str(), Pattern(5000) + Pattern(7000));
    // The session resolved its proxy once, and the warm connection was reused.
    EXPECT_EQ(proxies_.count, 1);
    EXPECT_EQ(node_.Connections(), 1);
}

TEST_F(PoolTest, ReleasedRequestsAreReusedInReleaseOrder) {
    std::vector<std::shared_ptr<Request>> inUse;
    for (int i = 0; i < 3; ++i) {
        inUse.push_back(factory_.Create(Params(node_.Url("/a"), writer_), session_));
    }
    const std::shared_ptr<Request> a = Inner(inUse[0]), b = Inner(inUse[1]), c = Inner(inUse[2]);
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
    EXPECT_NE(a, c);
    // Released as b, c, a.
    inUse[1].reset();
    inUse[2].reset();
    inUse[0].reset();
    std::vector<std::shared_ptr<Request>> again;
    for (int i = 0; i < 3; ++i) {
        again.push_back(factory_.Create(Params(node_.Url("/b"), writer_), session_));
    }
    EXPECT_EQ(Inner(again[0]), b);
    EXPECT_EQ(Inner(again[1]), c);
    EXPECT_EQ(Inner(again[2]), a);
    // A fourth at once needs a new handle.
    auto fourth = factory_.Create(Params(node_.Url("/b"), writer_), session_);
    EXPECT_NE(Inner(fourth), a);
    EXPECT_NE(Inner(fourth), b);
    EXPECT_NE(Inner(fourth), c);
}

TEST(RoundRobinRequestPoolTest, ReleaseOfAForeignRequestIsIgnored) {
    auto pool = RoundRobinRequestPool::Create();
    std::stringstream stream;
    StringstreamWriter writer(stream);
    const Params params("http://127.0.0.1/", writer);
    pool->Release(std::make_shared<FakeRequest>());
    EXPECT_EQ(pool->Acquire(params, nullptr), nullptr);

    auto member = std::make_shared<FakeRequest>();
    pool->Add(member, false);
    EXPECT_EQ(pool->Acquire(params, nullptr), nullptr);  // in use, not available
    pool->Release(member);
    pool->Release(member);  // twice: still one entry
    EXPECT_EQ(pool->Acquire(params, nullptr), member);
    EXPECT_EQ(pool->Acquire(params, nullptr), nullptr);
    EXPECT_EQ(member->url, "http://127.0.0.1/");
    // Adding a member again changes nothing.
    pool->Add(member, true);
    EXPECT_EQ(pool->Acquire(params, nullptr), nullptr);
}

TEST(RoundRobinRequestPoolTest, ARequestThatRefusesResetLeavesThePool) {
    auto pool = RoundRobinRequestPool::Create();
    std::stringstream stream;
    StringstreamWriter writer(stream);
    const Params params("http://127.0.0.1/x", writer);
    auto busy = std::make_shared<FakeRequest>(false);
    auto idle = std::make_shared<FakeRequest>();
    pool->Add(busy, true);
    pool->Add(idle, true);
    EXPECT_EQ(pool->Acquire(params, nullptr), idle);
    EXPECT_EQ(busy->resets, 1);
    // The refusing request is gone for good, even when released again.
    pool->Release(busy);
    EXPECT_EQ(pool->Acquire(params, nullptr), nullptr);
    EXPECT_EQ(busy->resets, 1);
    pool->Release(idle);
    EXPECT_EQ(pool->Acquire(params, nullptr), idle);
}

// A request whose reset fails with an exception (as libcurl's options can run out of memory).
class ThrowingRequest : public FakeRequest {
public:
    bool Reset(const Params&, std::shared_ptr<Proxy>) override { throw std::bad_alloc(); }
};

TEST(RoundRobinRequestPoolTest, ARequestWhoseResetThrowsLeavesThePool) {
    auto pool = RoundRobinRequestPool::Create();
    std::stringstream stream;
    StringstreamWriter writer(stream);
    const Params params("http://127.0.0.1/x", writer);
    auto throwing = std::make_shared<ThrowingRequest>();
    auto idle = std::make_shared<FakeRequest>();
    pool->Add(throwing, true);
    pool->Add(idle, true);
    EXPECT_THROW(pool->Acquire(params, nullptr), std::bad_alloc);
    // No longer held by the pool; the next one is handed out as usual.
    EXPECT_EQ(throwing.use_count(), 1);
    EXPECT_EQ(pool->Acquire(params, nullptr), idle);
    EXPECT_EQ(pool->Acquire(params, nullptr), nullptr);
}

TEST_F(PoolTest, ARunningRequestIsNotHandedOutTwice) {
    // Released while still running (a caller dropped it from another thread): the next
    // acquisition must not reuse it but make a new handle.
    auto pool = session_->GetPool();
    auto running = std::make_shared<FakeRequest>(false);
    pool->Add(running, true);
    auto request = factory_.Create(Params(node_.Url("/a"), writer_), session_);
    EXPECT_NE(Inner(request), running);
    EXPECT_EQ(request->GetResponse().state, State::Succeeded);
}

TEST_F(PoolTest, WithoutASessionRequestsAreNotPooled) {
    auto request = factory_.Create(Params(node_.Url("/a"), writer_), std::shared_ptr<Session>());
    EXPECT_EQ(Inner(request), nullptr);
    EXPECT_EQ(request->GetResponse().state, State::Succeeded);
    EXPECT_EQ(proxies_.count, 1);
}

TEST_F(PoolTest, SessionKeepsItsProxy) {
    auto own = std::make_shared<DirectProxy>();
    session_->SetProxy(own);
    auto request = factory_.Create(Params(node_.Url("/a"), writer_), session_);
    EXPECT_EQ(session_->GetProxy(), own);
    EXPECT_EQ(proxies_.count, 0);
}

// Many threads on one session: every request completes with its own body, and the pool never
// holds more handles than requests were in use at once.
TEST_F(PoolTest, ConcurrentRequestsOnOneSession) {
    const std::string a = Pattern(5000);
    for (int threads : {1, 2, 4}) {
        SCOPED_TRACE(threads);
        auto session = RoundRobinSessionFactory().Create();
        std::mutex handlesMutex;
        std::set<std::shared_ptr<Request>> handles;
        std::atomic<int> succeeded{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                for (int i = 0; i < 10; ++i) {
                    std::stringstream body;
                    StringstreamWriter writer(body);
                    Params params(node_.Url("/a"), writer);
                    params.rangeStart = static_cast<std::uint64_t>(t * 100 + i);
                    params.rangeEnd = params.rangeStart + 999;
                    auto request = factory_.Create(params, session);
                    {
                        std::lock_guard lock(handlesMutex);
                        handles.insert(Inner(request));
                    }
                    const Status status = request->GetResponse();
                    if (status.state == State::Succeeded &&
                        body.str() == a.substr(params.rangeStart, 1000)) {
                        ++succeeded;
                    }
                }
            });
        }
        for (auto& worker : workers) worker.join();
        EXPECT_EQ(succeeded, threads * 10);
        EXPECT_GE(handles.size(), 1u);
        EXPECT_LE(handles.size(), static_cast<std::size_t>(threads));
    }
}

// A proxy whose lookups wait until the test lets them go, as a slow configuration script does.
class HeldProxy : public Proxy {
public:
    std::string GetProxyConfig() const override { return "held"; }
    std::string GetProxyForUrl(const std::string&) override {
        entered_.set_value();
        released_.wait();
        return {};
    }
    void WaitUntilEntered() { entered_.get_future().wait(); }
    void Release() { release_.set_value(); }

private:
    std::promise<void> entered_;
    std::promise<void> release_;
    std::shared_future<void> released_{release_.get_future()};
};

TEST_F(PoolTest, AProxyLookupDoesNotHoldThePool) {
    const auto pool = RoundRobinRequestPool::Create();
    for (int i = 0; i < 2; ++i) {
        pool->Add(MakeCurlRequest(Params(node_.Url("/a"), writer_), nullptr), true);
    }
    auto held = std::make_shared<HeldProxy>();
    std::thread slow([&] { pool->Acquire(Params(node_.Url("/b"), writer_), held); });
    held->WaitUntilEntered();
    // While the first caller's lookup waits, another caller gets the other request.
    auto other = std::async(std::launch::async, [&] {
        return pool->Acquire(Params(node_.Url("/a"), writer_), nullptr);
    });
    const bool acquired = other.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    held->Release();
    slow.join();
    ASSERT_TRUE(acquired) << "the pool waited for another request's proxy lookup";
    const std::shared_ptr<Request> request = other.get();
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->GetResponse().state, State::Succeeded);
}

}  // namespace
}  // namespace qrn::http
