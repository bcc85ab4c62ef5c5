#pragma once

#include <exception>
#include <memory>
#include <string>

#include "qrn/events/TransferState.h"
#include "qrn/work/WorkErrorData.h"
#include "qrn/work/WorkExceptionData.h"
#include "qrn/work/WorkStatusData.h"

namespace qrn {

// A status payload that tells the transfer which error to report. Records are immutable once
// created, so every operation is thread-safe.
class TransferStatusData : public virtual WorkStatusData {
public:
    virtual TransferError ToTransferError() const = 0;
    // What went wrong in plain words for the person at the terminal, or empty when the record
    // knows nothing beyond its error kind.
    virtual std::string Cause() const { return {}; }
};

// A known failure with a message.
class TransferErrorData : public TransferStatusData, public WorkErrorData {
public:
    TransferErrorData(TransferError transferError, const std::string& message);
    static std::shared_ptr<TransferErrorData> Create(TransferError transferError,
                                                     const std::string& message);

    // "transferError" (decimal), then "errorMessage".
    void Describe(boost::property_tree::ptree& tree) const override;
    // "error|<number>|<message>".
    std::string ErrorSummary() const override;
    TransferError ToTransferError() const override { return transferError; }

private:
    TransferError transferError;
};

// A check that refused what it was given, with a message written for people (what was refused,
// and how to get past it), which is also the cause the status reports.
class TransferRefusalData : public TransferErrorData {
public:
    using TransferErrorData::TransferErrorData;
    static std::shared_ptr<TransferRefusalData> Create(TransferError transferError,
                                                       const std::string& message);

    std::string Cause() const override { return ErrorMessage(); }
};

// A caught exception with an explicit error kind.
class TransferExceptionData : public TransferStatusData, public WorkExceptionData {
public:
    TransferExceptionData(TransferError transferError, std::exception_ptr exception);
    static std::shared_ptr<TransferExceptionData> Create(TransferError transferError,
                                                         std::exception_ptr exception);

    // "transferError" (decimal), then "exception" and "what".
    void Describe(boost::property_tree::ptree& tree) const override;
    // "error|<number>|<exception type>".
    std::string ErrorSummary() const override;
    TransferError ToTransferError() const override { return transferError; }
    // The exception's text, when it has one of its own.
    std::string Cause() const override;

protected:
    TransferError transferError;
};

// A file failure, classified by exception type into an error kind and whether a retry may help.
class TransferFileExceptionData : public TransferExceptionData {
public:
    explicit TransferFileExceptionData(std::exception_ptr exception);
    static std::shared_ptr<TransferFileExceptionData> Create(std::exception_ptr exception);

    bool Retryable() const { return retryable; }

private:
    bool retryable = false;
};

}  // namespace qrn
