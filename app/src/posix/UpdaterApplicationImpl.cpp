#include "qrn/updater/posix/UpdaterApplicationImpl.h"

#include <cmath>
#include <cstdlib>
#include <iostream>

#include <wx/app.h>
#include <wx/menu.h>

#include "qrn/common/Path.h"
#include "qrn/file/posix/FilesystemImpl.h"
#include "qrn/file/posix/Shell.h"
#include "qrn/process/posix/SimpleProcessImpl.h"
#include "qrn/updater/DownloadManagerCommandLine.h"
#include "qrn/updater/posix/UpdaterFrame.h"

namespace qrn::updater::posix {

namespace {

using file::Path;
using file::posix::Shell;

bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool EstablishNoThrow(const std::string& path) {
    return file::posix::FilesystemImpl().EstablishNoThrow(path);
}

}  // namespace

UpdaterApplicationImpl::UpdaterApplicationImpl(const std::string& appBundleName,
                                               UpdaterFrame& frame, const UpdaterParams& params,
                                               const UpdaterMessages& messages)
    : appBundleName_(appBundleName),
      frame_(frame),
      params_(params),
      messages_(messages),
      locale_(messages.Domain(), Path::Join(params.resourcesDir, "locales/mo"),
              params.languages.empty() ? std::string() : params.initialLanguage),
      service_(std::make_unique<TransferService>(params_.ToTransferConfig())),
      monitor_(std::make_unique<TransferMonitor>(*service_, 100)) {
    const std::string titleLanguage = params_.languages.empty() ? "" : params_.initialLanguage;
    const std::string title =
        locale_.TranslateFormat(messages_.TitleFormat(), params_.GameName(titleLanguage));
    frame_.SetTitle(wxString::FromUTF8(title));
    if (wxTheApp) wxTheApp->SetAppDisplayName(wxString::FromUTF8(title));
    frame_.SetMenuBar(new wxMenuBar());
    frame_.SetProgress(0, locale_.FormatSecondsRemaining(-1));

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
    monitor_->Subscribe(downloadManagerTransferId_, *this);
    monitor_->Subscribe(skinTransferId_, *this);
}

UpdaterApplicationImpl::~UpdaterApplicationImpl() {
    monitor_.reset();
    service_.reset();
}

std::string UpdaterApplicationImpl::Language() const { return locale_.Id(); }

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

void UpdaterApplicationImpl::OnTransferUpdate(const TransferStatus& status) {
    if (status.transferId != downloadManagerTransferId_ ||
        status.state != TransferState::Transferring || status.error != TransferError::None) {
        return;
    }
    int percent = 100;
    if (status.totalBytes != 0) {
        const double exact = std::round(status.progressBytes * 100.0 / status.totalBytes);
        percent = static_cast<int>(std::min(exact, 100.0));
    }
    frame_.SetProgress(percent, locale_.FormatSecondsRemaining(status.secondsRemaining));
}

void UpdaterApplicationImpl::OnTransferRetryableError(const TransferStatus& status) {
    // The updater never retries: a retryable error ends the run like any other.
    OnTransferEnd(status);
}

void UpdaterApplicationImpl::OnTransferEnd(const TransferStatus& status) {
    if (status.transferId == downloadManagerTransferId_) OnDownloadManagerEnd(status);
    if (status.transferId == skinTransferId_) OnSkinEnd(status);
    if (downloadManagerDone_ && skinDone_) {
        if (LaunchDownloadManager()) {
            frame_.CloseFrame();
        } else {
            ErrorTranslated(locale_.TranslateFormat(messages_.LaunchErrorFormat(),
                                                    params_.GameName(Language())));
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
        100, locale_.TranslateFormat(messages_.LaunchFormat(), params_.GameName(Language())));
    if (!params_.HasPublicEdKey()) {
        // Without the publisher's key nothing proves where the program came from.
        std::cerr << "The property list has no valid com.veltranetech.qrn.PublicEDKey (base64 of a "
                     "32-byte Ed25519 public key); nothing downloaded is unpacked or launched."
                  << std::endl;
        return false;
    }
    try {
        const std::string path = InstallDownloadManager();
        process::posix::SimpleProcessImpl process(path);
        return process.Launch(false, false, GetDownloadManagerCommandLine());
    } catch (...) {
        return false;
    }
}

std::string UpdaterApplicationImpl::InstallDownloadManager() {
    if (EndsWith(downloadManagerRunPath_, ".tar.gz")) {
        // Never -P: member names cannot leave the install folder.
        const std::string command =
            "tar -C " + Shell::Escape(params_.installFolder) + " -xvf " +
            Shell::Escape(Path::Join(params_.installFolder, downloadManagerRunPath_)) +
            " >/dev/null";
        [[maybe_unused]] const int status = std::system(command.c_str());
    }
    return Path::Join(params_.installFolder, appBundleName_);
}

std::string UpdaterApplicationImpl::GetDownloadManagerCommandLine() const {
    return DownloadManagerCommandLine(params_, Language(), skinRunPath_);
}

void UpdaterApplicationImpl::SetRunPaths(const std::string& downloadManager,
                                         const std::string& skin) {
    downloadManagerRunPath_ = downloadManager;
    skinRunPath_ = skin;
}

void UpdaterApplicationImpl::Error(TransferError error) {
    ErrorUntranslated(messages_.FromTransferError(error));
}

void UpdaterApplicationImpl::ErrorUntranslated(const std::string& text) {
    ErrorTranslated(locale_.Translate(text));
}

void UpdaterApplicationImpl::ErrorTranslated(const std::string& text) {
    const std::string title =
        locale_.TranslateFormat(messages_.ErrorTitleFormat(), params_.GameName(Language()));
    frame_.ShowErrorDialogAndClose(title, text);
}

}  // namespace qrn::updater::posix
