/*
 * Carries one update run from start-up to the launch of the download manager. The constructor
 * prepares the window texts, checks the settings and sets up two transfers, the download manager
 * and its skin, which the monitor reports back through the OnTransfer methods. Each transfer that
 * completes sets its done flag and run path, and the one that finds both flags set installs the
 * bundle, launches it and closes the frame. Failures go through ErrorTranslated, which shows the
 * dialog and closes the window.
 */
#include "qrn/updater/posix/UpdaterApplicationImpl.h"

#include <cmath>
#include <exception>
#include <iostream>

#include "qrn/common/Path.h"
#include "qrn/file/Filesystem.h"
#include "qrn/process/posix/SimpleProcessImpl.h"
#include "qrn/service/TransferService.h"
#include "qrn/updater/DownloadManagerCommandLine.h"
#include "qrn/updater/posix/BundleInstaller.h"

namespace qrn::updater::posix {

namespace {

using file::Path;

bool EndsWith(const std::string& text, const std::string& suffix) {
    // The size test comes first because the subtraction is unsigned: ".gz" against ".tar.gz" would
    // give 3 - 7 and wrap to a huge position. For "app.tar.gz" the comparison starts at 10 - 7 =
    // 3.
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool EstablishNoThrow(const std::string& path) {
    return file::MakeFilesystem()->EstablishNoThrow(path);
}

// None for connection settings the logic refuses: the service would throw on an unknown scheme,
// and with a missing CA bundle every request would fail.
std::unique_ptr<TransferContract> MakeService(const UpdaterParams& params) {
    if (!params.ConnectionProblem().empty()) return nullptr;
    return std::make_unique<TransferService>(params.ToTransferConfig());
}

}  // namespace

// MakeService may hand over a null service. The constructor below accepts that, because it tests
// the same ConnectionProblem before it touches service_.
UpdaterApplicationImpl::UpdaterApplicationImpl(const std::string& appBundleName, UpdaterView& frame,
                                               const UpdaterParams& params,
                                               const UpdaterMessages& messages)
    : UpdaterApplicationImpl(appBundleName, frame, params, messages, MakeService(params)) {}

UpdaterApplicationImpl::UpdaterApplicationImpl(const std::string& appBundleName, UpdaterView& frame,
                                               const UpdaterParams& params,
                                               const UpdaterMessages& messages,
                                               std::unique_ptr<TransferContract> service)
    : appBundleName_(appBundleName),
      frame_(frame),
      params_(params),
      messages_(messages),
      locale_(locale::MakeUserLocale(
          messages.Domain(), Path::Join(params.resourcesDir, "locales/mo"),
          params.languages.empty() ? std::string() : params.initialLanguage)),
      service_(std::move(service)) {
    // With no language list, both the locale and the game name in the title get an empty language
    // instead of initialLanguage. Later texts use Language(), the id of the locale actually made.
    const std::string titleLanguage = params_.languages.empty() ? "" : params_.initialLanguage;
    frame_.SetTitleAndMenu(
        locale_->TranslateFormat(messages_.TitleFormat(), params_.GameName(titleLanguage)));
    frame_.SetProgress(0, locale_->FormatSecondsRemaining(-1));

    if (!params_.HasPublicEdKey()) {
        // Without the publisher's key nothing downloaded could be trusted: nothing is fetched.
        std::cerr << "The property list has no valid com.veltranetech.qrn.PublicEDKey (base64 of a "
                     "32-byte Ed25519 public key); nothing is downloaded."
                  << std::endl;
        LaunchError();
        return;
    }
    // This has to stay ahead of the monitor and the InitializeTransfer calls, which dereference
    // service_; a connection problem is the case where it is null.
    if (const std::string problem = params_.ConnectionProblem(); !problem.empty()) {
        std::cerr << "The property list's " << problem << "; nothing is downloaded." << std::endl;
        LaunchError();
        return;
    }
    monitor_.emplace(*service_, 100);
    if (!EstablishNoThrow(params_.installFolder) ||
        !EstablishNoThrow(params_.SkinPath(Language()))) {
        Error(TransferError::FileAccess);
    }
    downloadManagerTransferId_ =
        service_->InitializeTransfer(params_.makerPartnerId, params_.downloadManagerId).transferId;
    skinTransferId_ =
        service_
            ->InitializeTransfer(params_.partnerId, params_.SkinId(Language()), params_.skinVersion)
            .transferId;
    // Both ids are stored before the first subscription, since the callbacks tell the transfers
    // apart by comparing with them. With skinTransferId_ still unset, a skin report would be sent
    // to the install folder.
    monitor_->Subscribe(downloadManagerTransferId_, *this);
    monitor_->Subscribe(skinTransferId_, *this);
}

UpdaterApplicationImpl::~UpdaterApplicationImpl() = default;

std::string UpdaterApplicationImpl::Language() const { return locale_->Id(); }

// Second step of a transfer: picks the destination, makes sure it exists and only then starts the
// download. An id other than the skin's goes to the install folder.
void UpdaterApplicationImpl::OnTransferInitialize(const TransferStatus& status) {
    const std::string destination =
        status.transferId == skinTransferId_ ? params_.SkinPath(Language()) : params_.installFolder;
    if (!EstablishNoThrow(destination)) {
        Error(TransferError::FileAccess);
        return;
    }
    service_->StartTransfer(status.transferId, destination);
    // The monitor drops a subscription when it reports the initialization.
    monitor_->Subscribe(status.transferId, *this);
}

// Only the download manager's transfer moves the bar; the skin downloads without showing progress.
// Reports with an error are left to the end handlers.
void UpdaterApplicationImpl::OnTransferUpdate(const TransferStatus& status) {
    if (status.transferId != downloadManagerTransferId_ ||
        status.state != TransferState::Transferring || status.error != TransferError::None) {
        return;
    }
    int percent = 100;
    // A total of 0 would divide by zero, so it counts as 100 percent. Multiplying by 100.0 keeps
    // the fraction: 2 of 3 bytes is 66.67 and rounds to 67. Progress beyond the total is capped,
    // as the frame's gauge ends at 100.
    if (status.totalBytes != 0) {
        const double exact = std::round(status.progressBytes * 100.0 / status.totalBytes);
        percent = static_cast<int>(std::min(exact, 100.0));
    }
    frame_.SetProgress(percent, locale_->FormatSecondsRemaining(status.secondsRemaining));
}

void UpdaterApplicationImpl::OnTransferRetryableError(const TransferStatus& status) {
    // The updater never retries: a retryable error ends the run like any other.
    OnTransferEnd(status);
}

void UpdaterApplicationImpl::OnTransferEnd(const TransferStatus& status) {
    if (status.transferId == downloadManagerTransferId_) OnDownloadManagerEnd(status);
    if (status.transferId == skinTransferId_) OnSkinEnd(status);
    // The transfers may finish in either order: the first finds the other flag unset and does
    // nothing more. A failed transfer leaves its flag unset, so an error never leads to a launch.
    if (downloadManagerDone_ && skinDone_) {
        if (LaunchDownloadManager()) {
            frame_.CloseFrame();
        } else {
            LaunchError();
        }
    }
}

void UpdaterApplicationImpl::OnDownloadManagerEnd(const TransferStatus& status) {
    if (status.error != TransferError::None) {
        Error(status.error);
        return;
    }
    if (status.state == TransferState::Completed) {
        downloadManagerDone_ = true;
        // Kept relative to the install folder; InstallDownloadManager joins the two.
        downloadManagerRunPath_ = status.runPath;
    }
}

void UpdaterApplicationImpl::OnSkinEnd(const TransferStatus& status) {
    if (status.error != TransferError::None) {
        Error(status.error);
        return;
    }
    if (status.state == TransferState::Completed) {
        skinDone_ = true;
        skinRunPath_ = status.runPath;
    }
}

bool UpdaterApplicationImpl::LaunchDownloadManager() {
    frame_.SetProgress(
        100, locale_->TranslateFormat(messages_.LaunchFormat(), params_.GameName(Language())));
    // Installing and launching may both throw. Everything is caught here and turned into false, so
    // that OnTransferEnd can show the launch error instead of letting an exception out into its
    // caller.
    try {
        const std::string path = InstallDownloadManager();
        process::posix::SimpleProcessImpl process(path);
        return process.Launch(false, false, GetDownloadManagerCommandLine());
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return false;
    } catch (...) {
        return false;
    }
}

// Returns the bundle's path in the install folder. Only a run path ending in ".tar.gz" is unpacked
// first; for any other, the bundle is expected to be in place already.
std::string UpdaterApplicationImpl::InstallDownloadManager() {
    if (EndsWith(downloadManagerRunPath_, ".tar.gz")) {
        // The skin was delivered into the bundle that the archive's one replaces.
        const std::string skinId = params_.SkinId(Language());
        // The last argument is the skin's path inside the bundle. Without a skin id it is empty,
        // because "Contents/Resources/" alone would name the whole resources folder.
        InstallBundleFromArchive(
            params_.installFolder, Path::Join(params_.installFolder, downloadManagerRunPath_),
            appBundleName_, skinId.empty() ? "" : "Contents/Resources/" + skinId);
    }
    return Path::Join(params_.installFolder, appBundleName_);
}

std::string UpdaterApplicationImpl::GetDownloadManagerCommandLine() const {
    return DownloadManagerCommandLine(params_, Language(), skinRunPath_);
}

// Replaces the run paths without touching the done flags, so it does not trigger a launch.
void UpdaterApplicationImpl::SetRunPaths(const std::string& downloadManager,
                                         const std::string& skin) {
    downloadManagerRunPath_ = downloadManager;
    skinRunPath_ = skin;
}

void UpdaterApplicationImpl::Error(TransferError error) {
    ErrorUntranslated(messages_.FromTransferError(error));
}

void UpdaterApplicationImpl::ErrorUntranslated(const std::string& text) {
    ErrorTranslated(locale_->Translate(text));
}

void UpdaterApplicationImpl::ErrorTranslated(const std::string& text) {
    const std::string title =
        locale_->TranslateFormat(messages_.ErrorTitleFormat(), params_.GameName(Language()));
    frame_.ShowErrorDialogAndClose(title, text);
}

// The text is already translated and formatted, so it skips ErrorUntranslated, which would look it
// up a second time.
void UpdaterApplicationImpl::LaunchError() {
    ErrorTranslated(
        locale_->TranslateFormat(messages_.LaunchErrorFormat(), params_.GameName(Language())));
}

}  // namespace qrn::updater::posix
