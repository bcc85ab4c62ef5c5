#pragma once

#include <memory>
#include <optional>
#include <string>

#include "qrn/common/BoostLocale.h"
#include "qrn/events/TransferContract.h"
#include "qrn/service/TransferMonitor.h"
#include "qrn/updater/UpdaterMessages.h"
#include "qrn/updater/UpdaterParams.h"
#include "qrn/updater/UpdaterView.h"

namespace qrn::updater::posix {

// The updater's logic: starts the download manager and skin transfers, shows their progress,
// and installs and launches the download manager once both are complete. Built and destroyed on
// the interface thread; the monitor callbacks run on the monitor's one thread. Destruction joins
// that thread before anything its callbacks use goes away; a derived class's part is gone by
// then, so a class that overrides InstallDownloadManager must keep the monitor from calling it.
class UpdaterApplicationImpl : public TransferMonitorCallback {
public:
    // With a transfer service built from the parameters (none when their connection settings
    // cannot be used; the logic then shows its launch error).
    UpdaterApplicationImpl(const std::string& appBundleName, UpdaterView& frame,
                           const UpdaterParams& params, const UpdaterMessages& messages);
    // With the given transfers (tests); a null service only with parameters the logic refuses.
    UpdaterApplicationImpl(const std::string& appBundleName, UpdaterView& frame,
                           const UpdaterParams& params, const UpdaterMessages& messages,
                           std::unique_ptr<TransferContract> service);
    ~UpdaterApplicationImpl() override;
    UpdaterApplicationImpl(const UpdaterApplicationImpl&) = delete;
    UpdaterApplicationImpl& operator=(const UpdaterApplicationImpl&) = delete;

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
    void LaunchError();
    std::string Language() const;

    std::string appBundleName_;
    UpdaterView& frame_;
    UpdaterParams params_;
    const UpdaterMessages& messages_;
    const std::unique_ptr<locale::BoostLocale> locale_;
    std::string downloadManagerTransferId_;
    std::string skinTransferId_;
    // Touched only by the monitor's thread.
    bool downloadManagerDone_ = false;
    bool skinDone_ = false;
    std::string downloadManagerRunPath_;
    std::string skinRunPath_;
    std::unique_ptr<TransferContract> service_;
    // Last, so that it goes first: its destructor joins the thread while the service and
    // everything else its callbacks use (the monitor itself included) are still in place.
    // Started only once the parameters are accepted.
    std::optional<TransferMonitor> monitor_;
};

}  // namespace qrn::updater::posix
