/*
 * Resolves per-language values, checks the connection settings and copies the parameters into a
 * transfer configuration. Accessors that take a language go through GetValue, which splits the
 * stored text with ParseList. ConnectionProblem reports unusable settings as text, whereas Adjust,
 * behind both ToTransferConfig overloads, copies them without judging them.
 */
#include "qrn/updater/UpdaterParams.h"

#include <stdexcept>

#include <boost/filesystem/operations.hpp>
#include <unistd.h>

#include "qrn/common/Path.h"
#include "qrn/common/Uninitialized.h"
#include "qrn/manifest/Ed25519.h"

namespace qrn::updater {

// kUninitialized and -9 mark values not chosen yet; PackageVersionId and
// DownloadManagerCommandLine compare against them.
UpdaterParams::UpdaterParams(const std::string& appDataFolder)
    : appDataFolder(appDataFolder),
      skinVersion(kUninitialized),
      packageVersion(kUninitialized),
      logEventTypes(-9) {}

std::string UpdaterParams::GameName(const std::string& lang) const { return GetValue(lang, name); }

std::string UpdaterParams::Folder(const std::string& lang) const { return GetValue(lang, folder); }

std::string UpdaterParams::SkinId(const std::string& lang) const { return GetValue(lang, skinId); }

std::string UpdaterParams::SkinPath(const std::string& lang) const {
    return file::Path::Join(skinBasePath, SkinId(lang));
}

std::string UpdaterParams::PackageId(const std::string& lang) const {
    return GetValue(lang, packageId);
}

std::string UpdaterParams::PackageVersionId() const {
    // A chosen version wins over the tag. With neither, the result is kUninitialized, and the
    // command line then has no -version.
    if (!packageTag.empty() && packageVersion == kUninitialized) return packageTag;
    return packageVersion;
}

std::string UpdaterParams::GetValue(const std::string& lang, const std::string& value) const {
    // Without languages the text is taken whole, even if it looks like a list.
    if (languages.empty()) return value;
    const List pairs = ParseList(value);
    if (pairs.empty()) return value;
    for (const auto& [key, text] : pairs) {
        if (key == lang) return text;
    }
    if (lang == initialLanguage) return "";
    // With "en=A;de=B" and initial language "en", "fr" is looked up again as "en" and gives "A".
    // The check above ends the recursion after this one repeat.
    return GetValue(initialLanguage, value);
}

UpdaterParams::List UpdaterParams::ParseList(const std::string& text) {
    List pairs;
    std::size_t start = 0;
    // The loop also runs with start at the very end, for empty text or after a closing ";"; that
    // empty piece is skipped, and end + 1 then ends the loop.
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(';', start), text.size());
        const std::string piece = text.substr(start, end - start);
        const std::size_t equals = piece.find('=');
        if (!piece.empty() && equals != std::string::npos) {
            // Only the first "=" splits: "a=b=c" gives "a" and "b=c". Repeated keys are kept, and
            // GetValue takes the first.
            pairs.emplace_back(piece.substr(0, equals), piece.substr(equals + 1));
        }
        start = end + 1;
    }
    return pairs;
}

bool UpdaterParams::HasPublicEdKey() const { return ed25519::IsPublicKey(publicEdKey); }

std::string UpdaterParams::CaFile() const {
    // Stays empty without a bundle name, since a joined path would no longer mean the system's
    // store.
    return caBundle.empty() ? "" : file::Path::Join(resourcesDir, caBundle);
}

std::string UpdaterParams::ConnectionProblem() const {
    if (!urlScheme.empty()) {
        try {
            CheckUrlScheme(urlScheme);
        } catch (const std::invalid_argument&) {
            return std::string(kUrlSchemeKey) + " is \"" + urlScheme +
                   "\"; it must be \"http\" or \"https\"";
        }
    }
    if (caBundle.empty()) return "";
    // Only the bundle's own resources may say whom the updater trusts.
    if (caBundle.find('/') != std::string::npos || caBundle == "." || caBundle == "..") {
        return std::string(kCaBundleKey) + " \"" + caBundle +
               "\" is not the name of a file in the bundle's Resources folder";
    }
    const std::string path = CaFile();
    boost::system::error_code error;
    // The error code makes a missing path count as no regular file instead of throwing; access
    // alone would also accept a readable folder.
    if (!boost::filesystem::is_regular_file(path, error) || ::access(path.c_str(), R_OK) != 0) {
        return std::string(kCaBundleKey) + " names " + path + ", which is not a readable file";
    }
    return "";
}

TransferConfig UpdaterParams::ToTransferConfig() const { return Adjust(TransferConfig()); }

TransferConfig UpdaterParams::ToTransferConfig(unsigned cores) const {
    return Adjust(TransferConfig(cores));
}

TransferConfig UpdaterParams::Adjust(TransferConfig config) const {
    if (!manifestHost.empty()) config.manifestHost = manifestHost;
    if (!geolocationUrl.empty()) config.geolocationUrl = geolocationUrl;
    if (!analyticsEventsHost.empty()) config.analyticsEventsHost = analyticsEventsHost;
    if (!analyticsTransferHost.empty()) config.analyticsTransferHost = analyticsTransferHost;
    // Copied even when still -9, unlike on the command line.
    config.logEventTypes = logEventTypes;
    // Even a key that does not decode is passed on: the transfer then refuses every file
    // instead of taking the package unchecked.
    if (!publicEdKey.empty()) config.publicEdKeys = {publicEdKey};
    // Passed on as given: the service refuses a scheme it does not know.
    if (!urlScheme.empty()) config.urlScheme = urlScheme;
    config.caFile = CaFile();
    // Only the pool grows; concurrency and parallel works keep the undoubled defaults.
    config.transferThreads *= 2;
    config.rateWindow = 1;
    config.transfersPath = file::Path::Append(appDataFolder, "transfers");
    config.logsPath = file::Path::Append(appDataFolder, "logs");
    // The newest signed manifests it accepted stay with the updater's own data.
    config.manifestSerialsPath = file::Path::Append(appDataFolder, "manifest-serials.json");
    return config;
}

}  // namespace qrn::updater
