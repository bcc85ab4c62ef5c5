/*
 * Hides the concrete transfer class from callers, which receive a new shared object from each
 * call.
 */
#include "qrn/service/TransferFactory.h"

#include "qrn/service/StandardTransfer.h"
#include "qrn/service/StoredTransfer.h"

namespace qrn {

std::shared_ptr<Transfer> StandardTransferFactory::CreateTransfer(
    const TransferParams& params, const TransferBehavior& behavior) {
    return std::make_shared<StandardTransfer>(params, behavior, workflowFactory);
}

std::shared_ptr<Transfer> StoredTransferFactory::CreateTransfer(const TransferParams& params,
                                                                const TransferBehavior& behavior) {
    // Parameters are passed on unchecked, so the caller must already have set the `transferId`
    // that will key the record.
    return std::make_shared<StoredTransfer>(params, behavior, workflowFactory, store);
}

}  // namespace qrn
