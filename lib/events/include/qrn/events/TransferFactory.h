#pragma once

#include <memory>

namespace qrn {

class Transfer;
class TransferBehavior;
class TransferParams;

// Makes the transfers of a manager; a behaviour names the one its transfers come from. The
// implementations are in lib/service. CreateTransfer is thread-safe.
class TransferFactory {
public:
    TransferFactory() = default;
    virtual ~TransferFactory() = default;
    TransferFactory(const TransferFactory&) = delete;
    TransferFactory& operator=(const TransferFactory&) = delete;

    virtual std::shared_ptr<Transfer> CreateTransfer(const TransferParams& params,
                                                     const TransferBehavior& behavior) = 0;
};

}  // namespace qrn
