#pragma once

#include <string>

#include "qrn/work/WorkDescriptor.h"

namespace qrn {

// Base of every payload a WorkStatus may carry. Concrete payloads derive from it virtually.
class WorkStatusData : public WorkDescriptor {
public:
    ~WorkStatusData() override = default;
    void Describe(boost::property_tree::ptree& tree) const override = 0;
    // A short text naming the error, empty when the payload is not an error. Thread-safe.
    virtual std::string ErrorSummary() const;
};

}  // namespace qrn
