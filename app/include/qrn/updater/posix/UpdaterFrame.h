#pragma once

#include <functional>
#include <string>

#include <wx/event.h>
#include <wx/frame.h>

#include "qrn/updater/UpdaterView.h"

class wxGauge;
class wxStaticText;

namespace qrn::updater::posix {

class UpdaterApplication;

// A queued function, run on the interface thread when the event is delivered.
class UpdaterFrameTask : public wxEvent {
public:
    UpdaterFrameTask(int id, std::function<void()> function);

    void Execute() const;
    wxEvent* Clone() const override;

private:
    std::function<void()> function_;
};

// The updater's only window: a progress bar and a line of text, and at most one error dialog.
// SetProgress, ShowErrorDialogAndClose and CloseFrame may be called from any thread; everything
// else belongs to the interface thread.
class UpdaterFrame : public wxFrame, public UpdaterView {
public:
    explicit UpdaterFrame(UpdaterApplication& application);

    void SetTitleAndMenu(const std::string& title) override;
    void SetProgress(int percent, const std::string& text) override;
    void ShowErrorDialogAndClose(const std::string& title, const std::string& message) override;
    void CloseFrame() override;
    // Runs `function` at once on the interface thread, otherwise queues it there.
    void OnMainWxThread(std::function<void()> function);

    int Progress() const;
    std::string Text() const;

private:
    void OnClose(wxCloseEvent& event);
    void OnTask(UpdaterFrameTask& task);

    UpdaterApplication& application_;
    wxGauge* gauge_;
    wxStaticText* staticText_;
    bool errorShown_ = false;  // only the first error dialog is ever shown

    wxDECLARE_EVENT_TABLE();
};

extern const wxEventType wxEVT_TASK;

}  // namespace qrn::updater::posix
