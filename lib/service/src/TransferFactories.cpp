/*
 * Builds transfers behind the common Transfer pointer. Both factories only construct; a stored
 * transfer's record is first written by its Start.
 */
#include "qrn/service/StandardTransfer.h"

#include "StoredTransfer.h"
#include "TransferFactories.h"

namespace qrn {

std::shared_ptr<Transfer> StandardTransferFactory::CreateTransfer(
    const TransferParams& params, const TransferBehavior& behavior) {
    return std::make_shared<StandardTransfer>(params, behavior, workflowFactory_);
}

std::shared_ptr<Transfer> StoredTransferFactory::CreateTransfer(const TransferParams& params,
                                                                const TransferBehavior& behavior) {
    // The store is passed by reference, so transfers of this factory share it.
    return std::make_shared<StoredTransfer>(params, behavior, workflowFactory_, store_);
}

}  // namespace qrn
