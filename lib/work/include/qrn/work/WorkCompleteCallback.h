#pragma once

#include <memory>

namespace qrn {

class Work;
class WorkStatus;

// Told of the end of a work, on the thread that finished it.
class WorkCompleteCallback {
public:
    virtual ~WorkCompleteCallback() = default;
    virtual void OnWorkComplete(std::shared_ptr<const Work> work, const WorkStatus& status) = 0;
};

}  // namespace qrn
