/*
 * Passes the caller's tree to the transfer's parameters, which fill in either the id or a
 * description.
 */
#include "qrn/events/TransferWork.h"

#include "qrn/manifest/TransferParams.h"

namespace qrn {

void TransferWork::DescribeTransfer(boost::property_tree::ptree& tree, bool idOnly) const {
    if (idOnly) {
        transfer->ParamsUnsafe().DescribeTransferId(tree);
    } else {
        transfer->ParamsSafe().Describe(tree);
    }
}

}  // namespace qrn
