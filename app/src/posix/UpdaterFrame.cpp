/*
 * Shows the updater's window, a progress bar above a line of text, and lets other threads drive
 * it. Updates, errors and close requests are wrapped as functions for OnMainWxThread, which runs
 * them at once on the main thread or queues them as an UpdaterFrameTask that OnTask executes
 * there. Closing passes through OnClose, which drops the application logic before the window.
 */
#include "qrn/updater/posix/UpdaterFrame.h"

#include <iostream>

#include <wx/app.h>
#include <wx/gauge.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/thread.h>

#include "qrn/updater/posix/UpdaterApplication.h"

namespace qrn::updater::posix {

const wxEventType wxEVT_TASK = wxNewEventType();

namespace {

using UpdaterFrameTaskFunction = void (wxEvtHandler::*)(UpdaterFrameTask&);

// Text that is not valid UTF-8 gives an empty string.
wxString FromUtf8(const std::string& text) { return wxString::FromUTF8(text.data(), text.size()); }

}  // namespace

wxBEGIN_EVENT_TABLE(UpdaterFrame, wxFrame) EVT_CLOSE(UpdaterFrame::OnClose)
    wx__DECLARE_EVT1(wxEVT_TASK, wxID_ANY,
                     wxEVENT_HANDLER_CAST(UpdaterFrameTaskFunction, UpdaterFrame::OnTask))
        wxEND_EVENT_TABLE()

            UpdaterFrameTask::UpdaterFrameTask(int id, std::function<void()> function)
    : wxEvent(id, wxEVT_TASK), function_(std::move(function)) {}

void UpdaterFrameTask::Execute() const {
    if (function_) function_();
}

// wxWidgets queues a clone of a pending event, so the task can be a local variable in
// OnMainWxThread. The clone carries its own copy of the function and what it captured.
wxEvent* UpdaterFrameTask::Clone() const { return new UpdaterFrameTask(*this); }

UpdaterFrame::UpdaterFrame(UpdaterApplication& application)
    : wxFrame(nullptr, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
              wxCAPTION | wxSYSTEM_MENU | wxMINIMIZE_BOX | wxCLOSE_BOX | wxCLIP_CHILDREN, "frame"),
      application_(application) {
    gauge_ = new wxGauge(this, wxID_ANY, 100, wxDefaultPosition, wxSize(400, -1),
                         wxGA_HORIZONTAL | wxGA_SMOOTH, wxDefaultValidator, "gauge");
    gauge_->SetValue(0);
    staticText_ = new wxStaticText(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                   0, "staticText");
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(gauge_, 0, wxLEFT | wxRIGHT | wxTOP, 5);
    sizer->Add(staticText_, 0, wxALL, 5);
    // Fitting comes after both controls are added, so the frame takes their size, and before
    // Centre, which needs the final size.
    SetSizerAndFit(sizer);
    Centre(wxBOTH);
}

void UpdaterFrame::OnMainWxThread(std::function<void()> function) {
    if (!wxThread::IsMain()) {
        UpdaterFrameTask task(GetId(), std::move(function));
        GetEventHandler()->AddPendingEvent(task);
    } else {
        function();
    }
}

// Touches the window directly instead of going through OnMainWxThread, so it must be called on the
// main thread.
void UpdaterFrame::SetTitleAndMenu(const std::string& title) {
    SetTitle(FromUtf8(title));
    if (wxTheApp) wxTheApp->SetAppDisplayName(FromUtf8(title));
    SetMenuBar(new wxMenuBar());
}

void UpdaterFrame::SetProgress(int percent, const std::string& text) {
    // The text is captured by value because a queued function may run after the caller has
    // returned.
    OnMainWxThread([this, percent, text] {
        gauge_->SetValue(percent);
        staticText_->SetLabel(FromUtf8(text));
    });
}

void UpdaterFrame::ShowErrorDialogAndClose(const std::string& title, const std::string& message) {
    OnMainWxThread([this, title, message] {
        if (errorShown_) return;
        // Set before the dialog opens: its modal loop keeps handling queued tasks, and a second
        // error would otherwise open another dialog. The flag is used only on the main thread and
        // needs no lock.
        errorShown_ = true;
        // Also on the standard error stream, for whoever reads the program's output.
        std::cerr << title << ": " << message << std::endl;
        wxMessageDialog dialog(this, FromUtf8(message), FromUtf8(title),
                               wxOK | wxCENTRE | wxICON_ERROR);
        dialog.ShowModal();
        Close(true);
    });
}

void UpdaterFrame::CloseFrame() {
    OnMainWxThread([this] { Close(true); });
}

int UpdaterFrame::Progress() const { return gauge_->GetValue(); }

std::string UpdaterFrame::Text() const { return staticText_->GetLabel().utf8_string(); }

void UpdaterFrame::OnClose(wxCloseEvent&) {
    // The application logic goes first: its monitor thread may still queue tasks to this frame.
    application_.CloseImpl();
    // Destroy delays the deletion of a top-level window, so the calls that led here can still
    // return through it.
    Destroy();
}

void UpdaterFrame::OnTask(UpdaterFrameTask& task) { task.Execute(); }

}  // namespace qrn::updater::posix
