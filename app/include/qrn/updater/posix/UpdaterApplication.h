#pragma once

#include <memory>
#include <string>

#include <wx/app.h>

#include "qrn/updater/UpdaterMessages.h"
#include "qrn/updater/posix/UpdaterParamsSource.h"

namespace qrn::updater::posix {

class UpdaterFrame;
class UpdaterApplicationImpl;

// The toolkit's application object: parses the command line, reads the bundle's parameters,
// shows the window and owns the application logic. Lives on the interface thread.
class UpdaterApplication : public wxApp {
public:
    UpdaterApplication(const std::string& appBundleName, const std::string& appDataFolder);
    ~UpdaterApplication() override;
    UpdaterApplication(const UpdaterApplication&) = delete;
    UpdaterApplication& operator=(const UpdaterApplication&) = delete;

    virtual const UpdaterMessages& Messages() const = 0;
    virtual std::unique_ptr<UpdaterApplicationImpl> CreateImpl(UpdaterFrame& frame) const;

    bool OnInit() override;
    void OnInitCmdLine(wxCmdLineParser& parser) override;
    bool OnCmdLineParsed(wxCmdLineParser& parser) override;
    bool OnCmdLineError(wxCmdLineParser& parser) override;

    // Destroys the application logic, if any: stops its monitor, then its transfer service.
    void CloseImpl();

    UpdaterParams GetParams() const { return source_.GetParams(); }
    UpdaterApplicationImpl* Impl() const { return impl_.get(); }

private:
    std::string appBundleName_;
    UpdaterParamsSource source_;
    std::unique_ptr<UpdaterApplicationImpl> impl_;
};

}  // namespace qrn::updater::posix
