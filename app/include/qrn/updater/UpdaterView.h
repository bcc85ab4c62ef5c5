#pragma once

#include <string>

namespace qrn::updater {

// What the updater's logic shows: the progress window, seen through the few operations the logic
// uses, so that the logic runs without a toolkit (its tests use a recording view).
class UpdaterView {
public:
    virtual ~UpdaterView() = default;

    // Titles the window and the application, and gives the window an empty menu bar. Interface
    // thread only, while the logic is built.
    virtual void SetTitleAndMenu(const std::string& title) = 0;
    // Any thread. Changes the bar and its text line; other threads' changes show later.
    virtual void SetProgress(int percent, const std::string& text) = 0;
    // Any thread. Shows the first error dialog only; closes the window when it is dismissed.
    virtual void ShowErrorDialogAndClose(const std::string& title, const std::string& message) = 0;
    // Any thread. Closes the window, which ends the logic and the program.
    virtual void CloseFrame() = 0;
};

}  // namespace qrn::updater
