#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "qrn/common/TransferConfig.h"

namespace qrn::updater {

// Everything the updater knows about what to install, gathered from its bundle's property list.
// Values of name, folder, skinId and packageId may be per-language lists ("en=A;de=B") and are
// read through the language-aware accessors. A copyable value; not synchronised.
class UpdaterParams {
public:
    using List = std::vector<std::pair<std::string, std::string>>;

    // Property list keys of urlScheme and caBundle.
    static constexpr const char* kUrlSchemeKey = "com.veltranetech.qrn.UrlScheme";
    static constexpr const char* kCaBundleKey = "com.veltranetech.qrn.CaBundle";

    explicit UpdaterParams(const std::string& appDataFolder);

    std::string GameName(const std::string& lang) const;
    std::string Folder(const std::string& lang) const;
    std::string SkinId(const std::string& lang) const;
    std::string SkinPath(const std::string& lang) const;
    std::string PackageId(const std::string& lang) const;
    // The tag when no version is chosen and a tag exists, otherwise the version.
    std::string PackageVersionId() const;
    // The value for `lang`, falling back to the initial language, then to "".
    std::string GetValue(const std::string& lang, const std::string& value) const;
    // "k=v;k2=v2" into ordered pairs; pieces without "=" are skipped.
    static List ParseList(const std::string& text);

    TransferConfig ToTransferConfig() const;
    // As above, for a machine reporting `cores` hardware threads.
    TransferConfig ToTransferConfig(unsigned cores) const;

    std::string resourcesDir;
    std::string manifestHost;
    std::string makerPartnerId;
    std::string partnerId;
    std::string appDataFolder;
    std::string downloadManagerId;
    std::string installFolder;
    std::string skinBasePath;
    std::string name;
    std::string folder;
    std::string skinId;
    std::string skinVersion;
    std::string packageId;
    std::string packageVersion;
    std::string packageTag;
    std::string initialLanguage;
    std::int32_t logEventTypes;
    List languages;
    // Endpoints of the service that a deployment may replace; empty keeps the defaults.
    std::string geolocationUrl;
    std::string analyticsEventsHost;
    std::string analyticsTransferHost;
    // The publisher's Ed25519 public key (base64). Every downloaded file must carry its
    // signature; without a valid key nothing downloaded is ever launched.
    std::string publicEdKey;
    // Scheme of every request: "http" or "https"; empty keeps "http".
    std::string urlScheme = "http";
    // File name of a PEM bundle in resourcesDir: the only certificate authorities https servers
    // are checked against. Empty: the system's store.
    std::string caBundle;

    // Whether publicEdKey is a usable key. Thread-safe.
    bool HasPublicEdKey() const;
    // Path of the CA bundle; empty when none is named.
    std::string CaFile() const;
    // Why urlScheme and caBundle cannot be used (an unknown scheme; a bundle name that is not a
    // plain file name, or no readable file in resourcesDir); empty when they can.
    std::string ConnectionProblem() const;

private:
    TransferConfig Adjust(TransferConfig config) const;
};

}  // namespace qrn::updater
