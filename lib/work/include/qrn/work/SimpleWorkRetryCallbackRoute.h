#pragma once

#include <memory>

#include <boost/function.hpp>

#include "qrn/work/SimpleWorkRetryCallback.h"

namespace qrn {

// Forwards every retry notice to a function.
class SimpleWorkRetryCallbackRoute : public SimpleWorkRetryCallback {
public:
    using Function = boost::function<void(std::shared_ptr<const SimpleWork>, const WorkStatus&)>;

    explicit SimpleWorkRetryCallbackRoute(Function function) : function_(std::move(function)) {}
    SimpleWorkRetryCallbackRoute(const SimpleWorkRetryCallbackRoute&) = delete;
    SimpleWorkRetryCallbackRoute& operator=(const SimpleWorkRetryCallbackRoute&) = delete;

    // Calls the function with both arguments; as thread-safe as the function.
    void OnSimpleWorkRetry(std::shared_ptr<const SimpleWork> work,
                           const WorkStatus& status) override {
        function_(std::move(work), status);
    }

private:
    Function function_;
};

}  // namespace qrn
