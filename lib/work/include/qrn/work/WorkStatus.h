#pragma once

#include <memory>

#include "qrn/work/WorkDescriptor.h"
#include "qrn/work/WorkResult.h"
#include "qrn/work/WorkStatusData.h"

namespace qrn {

// The outcome of a work: a result, whether a retry is under way, and an optional payload.
// A plain value; not synchronised.
class WorkStatus : public WorkDescriptor {
public:
    explicit WorkStatus(WorkResult result, std::shared_ptr<WorkStatusData> data = nullptr)
        : result(result), data(std::move(data)) {}

    // Writes "result" (decimal), "retry" and, when there is a payload, a child "data".
    void Describe(boost::property_tree::ptree& tree) const override;

    WorkResult result;
    // Set when the work (or a composite) is about to be tried again.
    bool retry = false;
    std::shared_ptr<WorkStatusData> data;
};

}  // namespace qrn
