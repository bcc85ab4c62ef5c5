#pragma once

#include <memory>
#include <string>
#include <unordered_set>

#include "qrn/events/TransferBehavior.h"
#include "qrn/events/TransferStatusImpl.h"
#include "qrn/manifest/TransferParams.h"

namespace qrn {

namespace http {
class Session;
}  // namespace http
class PackageManifest;
class NodeListManifest;
class GeolocationManifest;

// Everything a transfer and its works share, owned jointly by the transfer and its work
// interface. Not synchronised itself: the transfer's lock and the interface's session mutex
// guard it as the interface describes.
class StandardTransferData {
public:
    StandardTransferData(const TransferParams& params, const TransferBehavior& behavior);
    virtual ~StandardTransferData();
    StandardTransferData(const StandardTransferData&) = delete;
    StandardTransferData& operator=(const StandardTransferData&) = delete;

    TransferParams params;
    TransferBehavior behavior;
    // Reports the identifiers of `params` above.
    std::shared_ptr<TransferStatusImpl> status;
    std::shared_ptr<const PackageManifest> package;
    std::shared_ptr<NodeListManifest> nodes;
    std::shared_ptr<GeolocationManifest> geolocation;
    std::shared_ptr<http::Session> session;
    bool deleteOnClose = false;
    // Paths relative to destPath of the files closed so far.
    std::unordered_set<std::string> closedFiles;
};

}  // namespace qrn
