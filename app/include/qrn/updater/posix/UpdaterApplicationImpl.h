#pragma once

#include <memory>
#include <string>

#include "qrn/common/posix/FileBoostLocaleImpl.h"
#include "qrn/events/TransferService.h"
#include "qrn/service/TransferMonitor.h"
#include "qrn/updater/UpdaterMessages.h"
#include "qrn/updater/UpdaterParams.h"

namespace qrn::updater::posix {

class UpdaterFrame;

// The updater's logic: starts the download manager and skin transfers, shows their progress,
// and installs and launches the download manager once both are complete. Built and destroyed on
// the interface thread; the monitor callbacks run on the monitor's one thread.
class UpdaterApplicationImpl : public TransferMonitorCallback {
public:
    UpdaterApplicationImpl(const std::string& appBundleName, UpdaterFrame& frame,
                           const UpdaterParams& params, const UpdaterMessages& messages);
    ~UpdaterApplicationImpl() override;

    void OnTransferUpdate(const TransferStatus& status) override;
    void OnTransferInitialize(const TransferStatus& status) override;
    void OnTransferRetryableError(const TransferStatus& status) override;
    void OnTransferEnd(const TransferStatus& status) override;

    // Unpacks the download manager when it came as an archive; the path of the application.
    virtual std::string InstallDownloadManager();
    std::string GetDownloadManagerCommandLine() const;

    const std::string& DownloadManagerTransferId() const { return downloadManagerTransferId_; }
    const std::string& SkinTransferId() const { return skinTransferId_; }
    void SetRunPaths(const std::string& downloadManager, const std::string& skin);

private:
    void OnDownloadManagerEnd(const TransferStatus& status);
    void OnSkinEnd(const TransferStatus& status);
    bool LaunchDownloadManager();
    void Error(TransferError error);
    void ErrorUntranslated(const std::string& text);
    void ErrorTranslated(const std::string& text);
    std::string Language() const;

    std::string appBundleName_;
    UpdaterFrame& frame_;
    UpdaterParams params_;
    const UpdaterMessages& messages_;
    locale::posix::FileBoostLocaleImpl locale_;
    std::string downloadManagerTransferId_;
    std::string skinTransferId_;
    // Touched only by the monitor's thread.
    bool downloadManagerDone_ = false;
    bool skinDone_ = false;
    std::string downloadManagerRunPath_;
    std::string skinRunPath_;
    std::unique_ptr<TransferService> service_;
    // Declared after the service so that it stops (and joins its thread) before the service goes.
    std::unique_ptr<TransferMonitor> monitor_;
};

}  // namespace qrn::updater::posix
