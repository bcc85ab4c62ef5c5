#pragma once

#include <stdexcept>

#include "qrn/events/TransferFactory.h"

namespace qrn::testing {

// The transfer factory of a behaviour whose test never makes a transfer through it: asking
// for one is a fault of the test.
class NullTransferFactory : public TransferFactory {
public:
    std::shared_ptr<Transfer> CreateTransfer(const TransferParams&,
                                             const TransferBehavior&) override {
        throw std::logic_error("this test makes no transfer through its behaviour");
    }
};

}  // namespace qrn::testing
