#include "qrn/manifest/ManifestTrust.h"

#include <algorithm>
#include <ctime>
#include <utility>

#include "qrn/manifest/Ed25519.h"
#include "qrn/manifest/ManifestSerialStore.h"
#include "qrn/manifest/PackageManifest.h"

namespace qrn {
namespace {

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

std::string UtcTime(std::uint64_t seconds) {
    const auto time = static_cast<std::time_t>(seconds);
    std::tm utc{};
    char text[32] = "?";
    if (::gmtime_r(&time, &utc) != nullptr) {
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
    }
    return text;
}

std::string Described(const PackageManifest& manifest) {
    return "package " + Quoted(manifest.Id()) + " version " + Quoted(manifest.VersionId()) +
           " of partner " + Quoted(manifest.PartnerId());
}

}  // namespace

ManifestTrust::ManifestTrust(std::vector<std::string> publicKeys, std::string serialsFile,
                             bool allowDowngrade)
    : publicKeys_(std::move(publicKeys)),
      serialsFile_(std::move(serialsFile)),
      allowDowngrade_(allowDowngrade) {}

void ManifestTrust::CheckKeys(const std::vector<std::string>& publicKeys) {
    for (std::size_t i = 0; i < publicKeys.size(); ++i) {
        // Never repeated: a private key given by mistake must not reach a log or a screen.
        if (!ed25519::IsPublicKey(publicKeys[i])) {
            throw ManifestTrustException(ManifestRefusal::InvalidKey,
                                         "trusted public key " + std::to_string(i + 1) + " of " +
                                             std::to_string(publicKeys.size()) + " is " +
                                             ed25519::WhyNotPublicKey(publicKeys[i]));
        }
    }
}

std::string ManifestTrust::UnmetRequirement(const std::vector<std::string>& recordedKeys,
                                            bool signaturesRequired,
                                            const std::vector<std::string>& trustedKeys) {
    const std::string trusted =
        trustedKeys.empty() ? "no publisher key is trusted here" : "it is not trusted here";
    for (const auto& key : recordedKeys) {
        if (std::find(trustedKeys.begin(), trustedKeys.end(), key) == trustedKeys.end()) {
            return "the stored transfer accepts only packages signed with publisher key " +
                   Quoted(key) + ", but " + trusted +
                   "; resume it where that key is trusted, or cancel it";
        }
    }
    if (signaturesRequired && trustedKeys.empty()) {
        return "the stored transfer accepts only packages signed by a trusted publisher, but no "
               "publisher key is trusted here; resume it where its key is trusted, or cancel it";
    }
    return {};
}

void ManifestTrust::CheckSignature(const std::string& document,
                                   const std::string& signature) const {
    switch (ed25519::VerifyManifest(publicKeys_, document, signature)) {
        case ed25519::SignatureCheck::Valid:
            return;
        case ed25519::SignatureCheck::Missing:
            throw ManifestTrustException(
                ManifestRefusal::Unsigned,
                "the package manifest carries no signature; only manifests signed by a trusted "
                "publisher are accepted");
        case ed25519::SignatureCheck::Malformed:
            throw ManifestTrustException(
                ManifestRefusal::Untrusted,
                "the signature of the package manifest is not base64 of 64 bytes");
        case ed25519::SignatureCheck::NoTrustedKey:
            throw ManifestTrustException(ManifestRefusal::InvalidKey,
                                         "no trusted public key is valid base64 of 32 bytes");
        case ed25519::SignatureCheck::InvalidSignature:
            break;
    }
    throw ManifestTrustException(ManifestRefusal::Untrusted,
                                 "the package manifest is not signed by a trusted publisher: its "
                                 "signature does not match the document under any trusted key");
}

void ManifestTrust::Accept(const PackageManifest& manifest, const ManifestRequest& request,
                           std::int64_t now) const {
    if (manifest.PartnerId() != request.partnerId || manifest.Id() != request.packageId ||
        (!request.versionId.empty() && manifest.VersionId() != request.versionId)) {
        std::string asked = "package " + Quoted(request.packageId);
        asked += request.versionId.empty() ? std::string(" (current version)")
                                           : " version " + Quoted(request.versionId);
        throw ManifestTrustException(
            ManifestRefusal::Mismatch,
            "the signed package manifest is for another partner, package or version than the one "
            "asked for: it is for " +
                Described(manifest) + ", not for the " + asked + " of partner " +
                Quoted(request.partnerId));
    }
    for (const auto& file : manifest.Files()) {
        if (!file->HasDigests()) {
            throw ManifestTrustException(
                ManifestRefusal::Undigested,
                "the signed package manifest lists a file without digests: the one of " +
                    Described(manifest) + " lists file " + Quoted(file->Path()) +
                    " without <sha256> and <chunkSha256>, so its signature would not cover the "
                    "file's bytes; publish it again with a current qrn-pack");
        }
    }
    if (manifest.Expires() != 0 && now >= 0 &&
        static_cast<std::uint64_t>(now) >= manifest.Expires()) {
        throw ManifestTrustException(ManifestRefusal::Expired,
                                     "the signed package manifest has expired: the one of " +
                                         Described(manifest) + " expired at " +
                                         UtcTime(manifest.Expires()));
    }
    if (now >= 0 && manifest.Serial() > static_cast<std::uint64_t>(now + kSerialLeadSeconds)) {
        throw ManifestTrustException(ManifestRefusal::Future,
                                     "the signed package manifest's serial lies far in the "
                                     "future: the one of " +
                                         Described(manifest) + " has serial " +
                                         std::to_string(manifest.Serial()) +
                                         ", a publication time of " + UtcTime(manifest.Serial()) +
                                         ", far beyond this machine's clock (" +
                                         UtcTime(static_cast<std::uint64_t>(now)) + ")");
    }
    const ManifestSerialStore store(serialsFile_);
    const std::uint64_t newest =
        store.Advance(manifest.PartnerId(), manifest.Id(), manifest.Serial());
    if (manifest.Serial() < newest && !allowDowngrade_) {
        throw ManifestTrustException(ManifestRefusal::Rollback,
                                     "the signed package manifest is older than one already "
                                     "accepted: the one of " +
                                         Described(manifest) + " has serial " +
                                         std::to_string(manifest.Serial()) + ", serial " +
                                         std::to_string(newest) +
                                         " was accepted before; a downgrade must be allowed "
                                         "explicitly");
    }
}

}  // namespace qrn
