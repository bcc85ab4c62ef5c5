#pragma once

#include <optional>
#include <string>

#include "qrn/updater/UpdaterParams.h"
#include "qrn/updater/posix/Bundle.h"

class wxCmdLineParser;

namespace qrn::updater::posix {

// Declares the updater's command line and fills its parameters from the bundle's property list.
// Used on the interface thread during start-up only.
class UpdaterParamsSource {
public:
    UpdaterParamsSource(const std::string& appBundleName, const std::string& appDataFolder);

    // Declares the options and parameters; no value is ever read from them.
    void InitializeCommandLine(wxCmdLineParser& parser);
    // Ignores the parser and reads the running bundle's property list.
    void Parse(wxCmdLineParser& parser);
    UpdaterParams GetParams() const { return params_; }

    void SetParamsFromPropertyList();
    // Reads the given bundle; without one nothing is read.
    void SetParamsFromPropertyList(const std::optional<Bundle>& bundle);

    static void CopyProperty(const PropertyList& dictionary, const std::string& key,
                             std::string& field);

private:
    std::string appBundleName_;
    UpdaterParams params_;
};

}  // namespace qrn::updater::posix
