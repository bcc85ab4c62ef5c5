#pragma once

#include <exception>
#include <memory>
#include <string>

#include "qrn/work/WorkStatusData.h"

namespace qrn {

// Status payload carrying a caught exception.
class WorkExceptionData : public virtual WorkStatusData {
public:
    explicit WorkExceptionData(std::exception_ptr exception);

    static std::shared_ptr<WorkExceptionData> Create(std::exception_ptr exception);

    // Rethrows the stored exception; std::logic_error when there is none. Thread-safe.
    [[noreturn]] void Rethrow() const;
    // Writes "exception" (the type name) and "what" for a std::exception, otherwise
    // "exception" = "Unknown exception type". Thread-safe.
    void Describe(boost::property_tree::ptree& tree) const override;
    // The exception's type name, or "Unknown exception type". Thread-safe.
    std::string ErrorSummary() const override;

    const std::exception_ptr& ExceptionPtr() const { return exception_; }

private:
    std::exception_ptr exception_;
};

}  // namespace qrn
