#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "qrn/http/Request.h"
#include "qrn/http/TlsOptions.h"

#include "ConnectionSockets.h"

typedef void CURL;
struct curl_slist;

namespace qrn::http {

// True when the process-wide libcurl initialisation succeeded.
extern const bool Curl;

// A request on one libcurl easy handle; the handle (and its connection cache) survives Reset.
class CurlRequest : public Request {
public:
    // Throws std::runtime_error when libcurl is unusable. `tls` holds for every run, whatever
    // Reset brings.
    CurlRequest(const Params& params, std::shared_ptr<Proxy> proxy, TlsOptions tls = {});
    ~CurlRequest() override;

    Status GetResponse() override;
    Status GetStatus() const override;
    void Abort() override;
    bool Reset(const Params& params, std::shared_ptr<Proxy> proxy) override;

    // A libcurl time in seconds as milliseconds, capped by the request's time limits (seconds).
    static std::uint64_t GetTime(double seconds, std::int64_t connectTimeout, std::int64_t timeout);

private:
    struct CurlDeleter {
        void operator()(CURL* handle) const;
    };
    struct SlistDeleter {
        void operator()(curl_slist* list) const;
    };

    static std::size_t WriteFunction(char* data, std::size_t size, std::size_t count, void* self);
    // Refuses a redirect that RedirectRefusal refuses, before libcurl follows it.
    // Also bounds the headers of each response and the length a used answer declares.
    static std::size_t HeaderFunction(char* data, std::size_t size, std::size_t count,
                                      void* self);
    // Ends the running request in `state` from a callback; returns 0 for libcurl. Takes mutex_.
    std::size_t Refuse(State state, std::string summary, std::string cause = {});
    static int ProgressFunction(void* self, std::int64_t downloadTotal, std::int64_t downloaded,
                                std::int64_t, std::int64_t);

    // Called with mutex_ held; the proxy answers are asked for before, outside the lock, as a
    // proxy auto-configuration lookup may take long.
    void SetCurlOptions(std::string proxyConfig, ProxyRoute proxyRoute);
    void UpdateStatusFromCurl(int code);
    // The sentence for status_.errorCause of a failed https request, or empty. Called with
    // mutex_ held.
    std::string TlsCause(int code) const;
    // Why a redirect to `target` (a Location value) is not followed, or empty when it may be.
    // On the performing thread.
    std::string RedirectRefusal(const std::string& target) const;
    // Takes mutex_.
    void UpdateStatusFromWrite(const Status& writerStatus);
    // Hands the gathered bytes to the writer; false when it did not take them all. On the
    // performing thread.
    bool WriteGathered();
    // Once a body has stopped short of its length, the connection acknowledges what came at
    // once: a sender that waits for that before the rest would wait for the delayed
    // acknowledgement. Once per response, on the performing thread.
    void AcknowledgeShortBody();

    const TlsOptions tls_;
    // Before the handle: its connections are closed through it when the handle goes.
    ConnectionSockets sockets_;
    std::unique_ptr<CURL, CurlDeleter> handle_;
    // Guards status_ and performing_ (and params_, proxy_ against Reset).
    mutable std::mutex mutex_;
    // True while the handle is inside curl_easy_perform.
    bool performing_ = false;
    Status status_;
    std::unique_ptr<curl_slist, SlistDeleter> headers_;
    // libcurl hands a body over in pieces of 16 KiB; those of a ranged body are gathered here
    // and written together, up to gatherLimit_ bytes (0: each piece is written as it comes).
    // Touched only by the performing thread.
    std::vector<char> gathered_;
    std::size_t gatherLimit_ = 0;
    // The response in progress has had its early acknowledgement. Performing thread only.
    bool acknowledged_ = false;
    // Header bytes of that response so far, and whether its headers are complete. Performing
    // thread only.
    std::size_t headerBytes_ = 0;
    bool headersEnded_ = false;
    // libcurl's error text of the last transfer (CURL_ERROR_SIZE).
    std::array<char, 256> errorBuffer_{};
};

}  // namespace qrn::http
