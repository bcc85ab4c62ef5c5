#include "qrn/updater/posix/UpdaterApplication.h"

#include <wx/cmdline.h>

#include "qrn/updater/posix/UpdaterApplicationImpl.h"
#include "qrn/updater/posix/UpdaterFrame.h"

namespace qrn::updater::posix {

UpdaterApplication::UpdaterApplication(const std::string& appBundleName,
                                       const std::string& appDataFolder)
    : appBundleName_(appBundleName), source_(appBundleName, appDataFolder) {}

UpdaterApplication::~UpdaterApplication() = default;

std::unique_ptr<UpdaterApplicationImpl> UpdaterApplication::CreateImpl(UpdaterFrame& frame) const {
    return std::make_unique<UpdaterApplicationImpl>(appBundleName_, frame, source_.GetParams(),
                                                    Messages());
}

bool UpdaterApplication::OnInit() {
    // The console-level start-up parses the command line through the hooks below.
    if (!wxApp::OnInit()) return false;
    UpdaterFrame* frame = nullptr;
    try {
        frame = new UpdaterFrame(*this);
        impl_ = CreateImpl(*frame);
    } catch (...) {
        impl_.reset();
        return false;
    }
    // An error while the logic was built has shown its dialog and closed the window already: the
    // logic must not outlive it, or its monitor would still report to the deleted window.
    if (IsScheduledForDestruction(frame)) {
        impl_.reset();
        return true;
    }
    try {
        SetTopWindow(frame);
        frame->Show(true);
    } catch (...) {
        impl_.reset();
        return false;
    }
    return true;
}

void UpdaterApplication::OnInitCmdLine(wxCmdLineParser& parser) {
    source_.InitializeCommandLine(parser);
}

bool UpdaterApplication::OnCmdLineParsed(wxCmdLineParser& parser) {
    source_.Parse(parser);
    return true;
}

bool UpdaterApplication::OnCmdLineError(wxCmdLineParser&) { return true; }

void UpdaterApplication::CloseImpl() { impl_.reset(); }

}  // namespace qrn::updater::posix
