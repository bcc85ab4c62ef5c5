/*
 * Keeps the posts under way in a list guarded by one mutex, so that CutOff can wait for it to
 * empty and abort what remains.
 */
#include "InFlightPosts.h"

#include <algorithm>

#include "qrn/http/Request.h"

namespace qrn {

bool InFlightPosts::Add(const std::shared_ptr<http::Request>& request) {
    std::lock_guard lock(mutex_);
    if (cutOff_) return false;
    requests_.push_back(request);
    return true;
}

void InFlightPosts::Remove(const std::shared_ptr<http::Request>& request) {
    std::lock_guard lock(mutex_);
    requests_.erase(std::remove(requests_.begin(), requests_.end(), request), requests_.end());
    if (requests_.empty()) idle_.notify_all();
}

void InFlightPosts::CutOff(std::chrono::milliseconds grace) {
    std::unique_lock lock(mutex_);
    idle_.wait_for(lock, grace, [this] { return requests_.empty(); });
    // Set under the same lock as the loop, so no post can register between the two and escape the
    // abort.
    cutOff_ = true;
    for (const auto& request : requests_) request->Abort();
}

}  // namespace qrn
