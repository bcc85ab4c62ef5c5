// qrn-fetch: downloads one package with the transfer service and waits for its end.
// Usage: qrn-fetch MANIFEST_HOST PARTNER PACKAGE DESTINATION

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

#include "qrn/common/TransferConfig.h"
#include "qrn/service/TransferService.h"

namespace {

// Polls the transfer until `done` holds for its status.
qrn::TransferStatus WaitUntil(const qrn::TransferService& service, const std::string& id,
                              const std::function<bool(const qrn::TransferStatus&)>& done) {
    qrn::TransferStatus status = service.GetTransferStatus(id);
    while (!done(status)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        status = service.GetTransferStatus(id);
    }
    return status;
}

bool Failed(const qrn::TransferStatus& status) {
    return status.error != qrn::TransferError::None || status.state == qrn::TransferState::Unknown;
}

int Fail(const qrn::TransferStatus& status) {
    std::cerr << "qrn-fetch: transfer failed with error " << static_cast<int>(status.error);
    if (!status.errorCause.empty()) std::cerr << ": " << status.errorCause;
    std::cerr << "\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "Usage: qrn-fetch MANIFEST_HOST PARTNER PACKAGE DESTINATION\n";
        return 2;
    }
    const std::string host = argv[1];

    qrn::TransferConfig config;
    config.manifestHost = host;
    config.geolocationUrl = "http://" + host + "/geo-location";
    // Below the user's application-data folder ($XDG_DATA_HOME).
    config.transfersPath = "qrn-fetch/transfers";
    config.logsPath = "qrn-fetch/logs";
    qrn::TransferService service(config);

    // Fetches the manifests, then waits for a start.
    const qrn::TransferStatus init = service.InitializeTransfer(argv[2], argv[3]);
    if (Failed(init)) return Fail(init);
    const std::string id = init.transferId;
    const qrn::TransferStatus initialized = WaitUntil(service, id, [](const auto& s) {
        return Failed(s) || s.state == qrn::TransferState::Initialized;
    });
    if (Failed(initialized)) return Fail(initialized);

    // The service writes into an existing folder only.
    std::error_code error;
    std::filesystem::create_directories(argv[4], error);
    if (error) {
        std::cerr << "qrn-fetch: cannot create " << argv[4] << ": " << error.message() << "\n";
        return 1;
    }
    service.StartTransfer(id, argv[4]);
    std::uint64_t shown = 0;
    const qrn::TransferStatus end = WaitUntil(service, id, [&shown](const auto& s) {
        if (s.totalBytes != 0 && s.progressBytes != shown) {
            shown = s.progressBytes;
            std::cout << shown << " / " << s.totalBytes << " bytes\n";
        }
        return Failed(s) || s.IsEnded();
    });
    if (end.state != qrn::TransferState::Completed) return Fail(end);
    std::cout << "completed into " << end.destPath << "\n";
    // The files stay; only the service's record of the transfer goes.
    service.CancelTransfer(id, false);
    return 0;
}
