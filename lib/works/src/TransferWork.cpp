#include "qrn/works/TransferWork.h"

#include <stdexcept>

#include <boost/property_tree/ptree.hpp>

#include "qrn/events/LogManager.h"
#include "qrn/events/TransferBehavior.h"
#include "qrn/events/TransferStatusData.h"
#include "qrn/events/TransferWorkInterface.h"
#include "qrn/manifest/TransferParams.h"

namespace qrn {

TransferWork::TransferWork(std::shared_ptr<TransferWorkInterface> transfer)
    : transfer(std::move(transfer)) {
    if (!this->transfer) throw std::invalid_argument("TransferWork constructed without transfer");
}

TransferWork::~TransferWork() = default;

void TransferWork::DescribeTransfer(boost::property_tree::ptree& tree, bool idOnly) const {
    if (idOnly) {
        transfer->ParamsUnsafe().DescribeTransferId(tree);
    } else {
        transfer->ParamsSafe().Describe(tree);
    }
}

WorkStatus TransferWork::FileExceptionStatus(std::exception_ptr exception) {
    auto data = TransferFileExceptionData::Create(std::move(exception));
    const WorkResult result = data->Retryable() ? WorkResult::RetryableError : WorkResult::Error;
    return WorkStatus(result, std::move(data));
}

WorkCompleteCallback& TransferWork::CompletionLogger(const TransferWorkInterface& transfer,
                                                     bool notable) {
    return transfer.Behavior().logManager.CompletionLogger(notable);
}

SimpleWorkRetryCallback& TransferWork::RetryLogger(const TransferWorkInterface& transfer,
                                                   bool notable) {
    return transfer.Behavior().logManager.RetryLogger(notable);
}

}  // namespace qrn
