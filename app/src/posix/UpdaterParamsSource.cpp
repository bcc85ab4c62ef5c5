/*
 * Fills the updater's parameters from the property list of the main bundle. The command line is
 * only made acceptable to the parser; Parse ignores its values and reads the bundle instead.
 * Fields are copied first, then the folders are derived from them and from the constructor's
 * arguments.
 */
#include "qrn/updater/posix/UpdaterParamsSource.h"

#include <wx/cmdline.h>

#include "qrn/common/Path.h"
#include "qrn/common/StandardFolders.h"

namespace qrn::updater::posix {

UpdaterParamsSource::UpdaterParamsSource(const std::string& appBundleName,
                                         const std::string& appDataFolder)
    : appBundleName_(appBundleName), params_(appDataFolder) {}

// Declares the named options, every single letter and up to 100 free arguments, all optional, so
// that the parser accepts them. Nothing here reads them back.
void UpdaterParamsSource::InitializeCommandLine(wxCmdLineParser& parser) {
    for (const char* option : {"packageVersion", "skinVersion", "log"}) {
        parser.AddOption(option, wxEmptyString, wxEmptyString, wxCMD_LINE_VAL_STRING);
    }
    for (char letter = 'a'; letter <= 'z'; ++letter) {
        parser.AddOption(wxString(letter), wxEmptyString, wxEmptyString, wxCMD_LINE_VAL_STRING);
    }
    for (int i = 0; i < 100; ++i) {
        parser.AddParam(wxEmptyString, wxCMD_LINE_VAL_STRING, wxCMD_LINE_PARAM_OPTIONAL);
    }
}

void UpdaterParamsSource::Parse(wxCmdLineParser&) { SetParamsFromPropertyList(); }

void UpdaterParamsSource::SetParamsFromPropertyList() { SetParamsFromPropertyList(Bundle::Main()); }

void UpdaterParamsSource::SetParamsFromPropertyList(const std::optional<Bundle>& bundle) {
    // Without a bundle or a readable property list, the parameters keep the values they had.
    if (!bundle) return;
    const std::optional<PropertyList> info = bundle->Info();
    if (!info) return;
    // Pairs each property with the field it fills. A new string setting needs only a line here.
    const std::pair<const char*, std::string*> properties[] = {
        {"com.veltranetech.qrn.ManifestHost", &params_.manifestHost},
        {"com.veltranetech.qrn.VeltranePartnerId", &params_.makerPartnerId},
        {"com.veltranetech.qrn.PartnerId", &params_.partnerId},
        {"com.veltranetech.qrn.Name", &params_.name},
        {"com.veltranetech.qrn.Folder", &params_.folder},
        {"com.veltranetech.qrn.DownloadManagerId", &params_.downloadManagerId},
        {"com.veltranetech.qrn.SkinId", &params_.skinId},
        {"com.veltranetech.qrn.PackageId", &params_.packageId},
        {"com.veltranetech.qrn.PackageTag", &params_.packageTag},
        {"com.veltranetech.qrn.InitialLanguage", &params_.initialLanguage},
        {"com.veltranetech.qrn.GeolocationUrl", &params_.geolocationUrl},
        {"com.veltranetech.qrn.AnalyticsEventsHost", &params_.analyticsEventsHost},
        {"com.veltranetech.qrn.AnalyticsTransferHost", &params_.analyticsTransferHost},
        {"com.veltranetech.qrn.PublicEDKey", &params_.publicEdKey},
        {UpdaterParams::kUrlSchemeKey, &params_.urlScheme},
        {UpdaterParams::kCaBundleKey, &params_.caBundle},
    };
    for (const auto& [key, field] : properties) CopyProperty(*info, key, *field);
    params_.resourcesDir = bundle->ResourcesPath();
    // The order matters, as skinBasePath builds on installFolder. With a data path of /data, a
    // folder F and a bundle B.app, they become /data/F and /data/F/B.app/Contents/Resources.
    params_.installFolder =
        file::Path::Join(GetApplicationDataPath(ResourceDomain::User), params_.appDataFolder);
    params_.skinBasePath = file::Path::Join(file::Path::Join(params_.installFolder, appBundleName_),
                                            "Contents/Resources");
    // Unlike the fields above, the languages are always replaced: a missing property is parsed as
    // an empty string and does not keep the earlier list.
    params_.languages =
        UpdaterParams::ParseList(info->GetString("com.veltranetech.qrn.Languages", ""));
}

void UpdaterParamsSource::CopyProperty(const PropertyList& dictionary, const std::string& key,
                                       std::string& field) {
    // The field is its own fallback, so a property that is missing or not a string leaves it
    // unchanged, while an empty string in the list does overwrite it.
    field = dictionary.GetString(key, field);
}

}  // namespace qrn::updater::posix
