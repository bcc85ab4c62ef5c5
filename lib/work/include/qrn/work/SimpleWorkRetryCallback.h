#pragma once

#include <memory>

namespace qrn {

class SimpleWork;
class WorkStatus;

// Told, on the work's thread, each time a simple work is about to retry its task at once.
class SimpleWorkRetryCallback {
public:
    virtual ~SimpleWorkRetryCallback() = default;
    virtual void OnSimpleWorkRetry(std::shared_ptr<const SimpleWork> work,
                                   const WorkStatus& status) = 0;
};

}  // namespace qrn
