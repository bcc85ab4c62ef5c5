/*
 * Gives works on a transfer a common base: a transfer pointer that is never null, descriptions
 * that name the transfer, and access to the log callbacks of its log manager. Step works and
 * package-files works build on that base and add a name. The TransferWork base has to be
 * initialised before the other one, because the loggers and the parallel limit passed on there are
 * read through transfer_.
 */
#include "detail/TransferWork.h"

#include <stdexcept>

#include <boost/property_tree/ptree.hpp>

#include "qrn/events/LogManager.h"
#include "qrn/events/TransferBehavior.h"
#include "qrn/events/TransferStatusData.h"
#include "qrn/events/TransferWorkInterface.h"
#include "qrn/manifest/TransferParams.h"

#include "detail/PackageFilesWork.h"
#include "detail/TransferStepWork.h"

namespace qrn {

TransferWork::TransferWork(std::shared_ptr<TransferWorkInterface> transfer)
    : transfer_(std::move(transfer)) {
    // Tests the member, as the parameter is empty after the move. The rest of the class
    // dereferences transfer_ without asking again.
    if (!transfer_) throw std::invalid_argument("TransferWork constructed without transfer");
}

TransferWork::~TransferWork() = default;

void TransferWork::DescribeTransfer(boost::property_tree::ptree& tree,
                                    TransferDescription what) const {
    // Any value other than IdOnly takes the second branch, so a new enumerator would get the whole
    // parameter description unless it is handled here.
    if (what == TransferDescription::IdOnly) {
        transfer_->ParamsUnsafe().DescribeTransferId(tree);
    } else {
        transfer_->ParamsSafe().Describe(tree);
    }
}

void TransferWork::DescribeNamed(boost::property_tree::ptree& tree, const char* name,
                                 TransferDescription what) const {
    // As a string: ptree turns any other type into text through a stream of its own.
    tree.put("name", std::string(name));
    DescribeTransfer(tree, what);
}

WorkStatus TransferWork::FileExceptionStatus(std::exception_ptr exception) {
    auto data = TransferFileExceptionData::Create(std::move(exception));
    // Has to be read before data is moved into the status, which leaves the local pointer null.
    const WorkResult result = data->Retryable() ? WorkResult::RetryableError : WorkResult::Error;
    return WorkStatus(result, std::move(data));
}

WorkCompleteCallback& TransferWork::CompletionLogger(const TransferWorkInterface& transfer,
                                                     LogLevel level) {
    // Only Notable gives true; every other level gives false. Being static, this overload also
    // serves code that holds a transfer but no TransferWork.
    return transfer.Behavior().logManager.CompletionLogger(level == LogLevel::Notable);
}

SimpleWorkRetryCallback& TransferWork::RetryLogger(const TransferWorkInterface& transfer,
                                                   LogLevel level) {
    return transfer.Behavior().logManager.RetryLogger(level == LogLevel::Notable);
}

WorkCompleteCallback& TransferWork::CompletionLogger(LogLevel level) const {
    return CompletionLogger(*transfer_, level);
}

SimpleWorkRetryCallback& TransferWork::RetryLogger(LogLevel level) const {
    return RetryLogger(*transfer_, level);
}

// TransferStepWork

TransferStepWork::TransferStepWork(std::shared_ptr<TransferWorkInterface> transfer,
                                   const char* name, TransferDescription what, LogLevel level)
    : TransferWork(std::move(transfer)),
      SimpleWork(CompletionLogger(level)),
      name_(name),
      what_(what) {}

// Hands no logger to SimpleWork, so a step built this way reports its completion only to callbacks
// added later.
TransferStepWork::TransferStepWork(std::shared_ptr<TransferWorkInterface> transfer,
                                   const char* name)
    : TransferWork(std::move(transfer)), name_(name), what_(TransferDescription::IdOnly) {}

void TransferStepWork::Describe(boost::property_tree::ptree& tree) const {
    DescribeNamed(tree, name_, what_);
    // Runs last, so a key put here under a name already in the tree replaces the earlier value.
    DescribeMore(tree);
}

void TransferStepWork::DescribeMore(boost::property_tree::ptree&) const {}

// PackageFilesWork

PackageFilesWork::PackageFilesWork(std::shared_ptr<TransferWorkInterface> transfer,
                                   const char* name)
    : TransferWork(std::move(transfer)),
      LazyParallelWork(CompletionLogger(LogLevel::Notable),
                       static_cast<std::size_t>(transfer_->Behavior().config.maxParallelWorks)),
      name_(name) {}

void PackageFilesWork::Describe(boost::property_tree::ptree& tree) const {
    DescribeNamed(tree, name_, TransferDescription::IdOnly);
}

}  // namespace qrn
