#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace qrn {

namespace http {
class Request;
}

// The analytics posts under way, so that a shutdown can give them a short grace and then cut
// them off: a stalled endpoint must not hold a finished program for its whole time-out.
// Thread-safe.
class InFlightPosts {
public:
    // Registers a post about to be sent; false once posts are cut off (nothing is sent then).
    bool Add(const std::shared_ptr<http::Request>& request);
    void Remove(const std::shared_ptr<http::Request>& request);
    // Waits until no post is under way or `grace` has passed, then aborts those left; posts
    // registered afterwards are refused.
    void CutOff(std::chrono::milliseconds grace);

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    std::vector<std::shared_ptr<http::Request>> requests_;
    bool cutOff_ = false;
};

}  // namespace qrn
