#pragma once

#include <memory>

#include <boost/property_tree/ptree_fwd.hpp>

#include "qrn/work/SimpleWork.h"

#include "detail/TransferWork.h"

namespace qrn {

// A simple work of a transfer that always runs to its end: InterruptTask does nothing.
// Describes itself by its name and its transfer, then by what DescribeMore adds.
class TransferStepWork : public TransferWork, public SimpleWork {
public:
    void Describe(boost::property_tree::ptree& tree) const override;
    using Work::Describe;
    void InterruptTask() override {}

protected:
    // Reported to the work log manager's completion logger of `level`.
    TransferStepWork(std::shared_ptr<TransferWorkInterface> transfer, const char* name,
                     TransferDescription what, LogLevel level);
    // Reported to no logger, described by the transfer identifier only.
    TransferStepWork(std::shared_ptr<TransferWorkInterface> transfer, const char* name);

    // What the step adds to its description; nothing by default.
    virtual void DescribeMore(boost::property_tree::ptree& tree) const;

private:
    const char* const name_;
    const TransferDescription what_;
};

}  // namespace qrn
