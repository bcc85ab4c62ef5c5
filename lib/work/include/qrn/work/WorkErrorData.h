#pragma once

#include <memory>
#include <string>

#include "qrn/work/WorkStatusData.h"

namespace qrn {

// Status payload carrying an error message.
class WorkErrorData : public virtual WorkStatusData {
public:
    explicit WorkErrorData(std::string errorMessage);

    static std::shared_ptr<WorkErrorData> Create(const std::string& errorMessage);

    // Writes "errorMessage". Thread-safe (immutable).
    void Describe(boost::property_tree::ptree& tree) const override;
    // The message. Thread-safe (immutable).
    std::string ErrorSummary() const override;

    const std::string& ErrorMessage() const { return errorMessage_; }

private:
    std::string errorMessage_;
};

}  // namespace qrn
