/*
 * Sets up the state of one transfer: its parameters, its behavior, a shared status, a session from
 * the behavior's factory and the table of closed files.
 */
#include "qrn/events/StandardTransferData.h"

#include "qrn/http/Session.h"
#include "qrn/manifest/GeolocationManifest.h"
#include "qrn/manifest/NodeListManifest.h"
#include "qrn/manifest/PackageManifest.h"

namespace qrn {

// The status is built from the params member, not the argument, so params must be initialized
// before it.
StandardTransferData::StandardTransferData(const TransferParams& params,
                                           const TransferBehavior& behavior)
    : params(params),
      behavior(behavior),
      status(std::make_shared<TransferStatusImpl>(this->params, behavior.config.rateWindow,
                                                  behavior.config.remainingRefreshInterval)),
      session(behavior.sessionFactory.Create()),
      closedFiles(16) {
    closedFiles.max_load_factor(1.0f);
}

StandardTransferData::~StandardTransferData() = default;

}  // namespace qrn
