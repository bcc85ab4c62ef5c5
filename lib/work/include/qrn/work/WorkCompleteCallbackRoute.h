#pragma once

#include <memory>

#include <boost/function.hpp>

#include "qrn/work/WorkCompleteCallback.h"

namespace qrn {

// Forwards every completion to a function.
class WorkCompleteCallbackRoute : public WorkCompleteCallback {
public:
    using Function = boost::function<void(std::shared_ptr<const Work>, const WorkStatus&)>;

    explicit WorkCompleteCallbackRoute(Function function) : function_(std::move(function)) {}
    WorkCompleteCallbackRoute(const WorkCompleteCallbackRoute&) = delete;
    WorkCompleteCallbackRoute& operator=(const WorkCompleteCallbackRoute&) = delete;

    // Calls the function with both arguments; as thread-safe as the function.
    void OnWorkComplete(std::shared_ptr<const Work> work, const WorkStatus& status) override {
        function_(std::move(work), status);
    }

private:
    Function function_;
};

}  // namespace qrn
