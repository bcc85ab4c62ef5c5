#include "OperationContext.h"

namespace qrn::file {

std::shared_ptr<OperationContext> OperationContext::Create() {
    return std::shared_ptr<OperationContext>(new OperationContext());
}

}  // namespace qrn::file
