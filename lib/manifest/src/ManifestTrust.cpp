/*
 * Decides whether a package manifest or a node list may be used, and throws ManifestTrustException
 * with a kind of refusal when it may not. For a package, CheckSignature yields the key the
 * signature holds under; Accept takes that key as the signer, holds the parsed manifest against
 * the request and the clock, and records its serial last. Accept verifies no signature itself, so
 * it depends on the caller having done so. Node lists get the signature check alone. What outlasts
 * a call is the serial record in the file named by serialsFile_.
 */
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

// Used for the refusal texts. The text stays "?" when gmtime_r cannot represent the time. The
// buffer has room for more than four-digit years: a ten-digit year makes 29 characters and the
// terminator.
std::string UtcTime(std::uint64_t seconds) {
    const auto time = static_cast<std::time_t>(seconds);
    std::tm utc{};
    char text[32] = "?";
    if (::gmtime_r(&time, &utc) != nullptr) {
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
    }
    return text;
}

// The checks of a detached signature over a labelled message, for the document `what` names.
// Returns the trusted key it holds under.
std::string CheckDetached(const std::vector<std::string>& publicKeys, const std::string& message,
                          const std::string& signature, const std::string& what,
                          ManifestRefusal unsignedRefusal, ManifestRefusal untrustedRefusal) {
    // Verify fills this in with the matching key. The caller needs to know which one it was, since
    // accepted serials are recorded per key.
    std::string signer;
    switch (ed25519::Verify(publicKeys, message, signature, &signer)) {
        case ed25519::SignatureCheck::Valid:
            return signer;
        case ed25519::SignatureCheck::Missing:
            throw ManifestTrustException(unsignedRefusal,
                                         "the " + what +
                                             " carries no signature; with a trusted publisher "
                                             "key only a signed one is accepted");
        case ed25519::SignatureCheck::Malformed:
            throw ManifestTrustException(untrustedRefusal, "the signature of the " + what +
                                                               " is not base64 of 64 bytes");
        case ed25519::SignatureCheck::NoTrustedKey:
            throw ManifestTrustException(ManifestRefusal::InvalidKey,
                                         "no trusted public key is valid base64 of 32 bytes");
        case ed25519::SignatureCheck::InvalidSignature:
            break;
    }
    // Reached when the signature is well formed but matches no key. Standing after the switch, it
    // also means that no unexpected result of Verify can pass as a success.
    throw ManifestTrustException(untrustedRefusal,
                                 "the " + what +
                                     " is not signed by a trusted publisher: its signature does "
                                     "not match the document under any trusted key");
}

std::string Described(const PackageManifest& manifest) {
    return "package " + Quoted(manifest.Id()) + " version " + Quoted(manifest.VersionId()) +
           " of partner " + Quoted(manifest.PartnerId());
}

}  // namespace

// The keys are stored as given; CheckKeys is a separate call and is not made here. A
// maxValiditySeconds of 0 sets no limit on validity.
ManifestTrust::ManifestTrust(std::vector<std::string> publicKeys, std::string serialsFile,
                             bool allowDowngrade, std::uint64_t maxValiditySeconds)
    : publicKeys_(std::move(publicKeys)),
      serialsFile_(std::move(serialsFile)),
      allowDowngrade_(allowDowngrade),
      maxValiditySeconds_(maxValiditySeconds) {}

// Stops at the first unusable key and names it by its position, counted from 1: with three keys
// and a bad second one, the text says "2 of 3". An empty list passes.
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

// Tells whether a stored transfer can go on under the keys trusted now. Returns the reason it
// cannot, or an empty string when it can. Each recorded key must still be trusted: with A and B
// recorded and only A trusted, the answer names B.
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
    // With no trusted keys, this point is reached only if no key was recorded either, so the flag
    // alone carries the demand for a signature.
    if (signaturesRequired && trustedKeys.empty()) {
        return "the stored transfer accepts only packages signed by a trusted publisher, but no "
               "publisher key is trusted here; resume it where its key is trusted, or cancel it";
    }
    return {};
}

// The returned key is what Accept expects as its signer. The signature covers the message built by
// ManifestMessage, not the bare document.
std::string ManifestTrust::CheckSignature(const std::string& document,
                                          const std::string& signature) const {
    return CheckDetached(publicKeys_, ed25519::ManifestMessage(document), signature,
                         "package manifest", ManifestRefusal::Unsigned,
                         ManifestRefusal::Untrusted);
}

// The partner id is part of the signed message, so a list signed for one partner does not verify
// for another. The matching key is dropped, as no serial is kept for node lists.
void ManifestTrust::CheckNodeListSignature(const std::string& partnerId,
                                           const std::string& document,
                                           const std::string& signature) const {
    CheckDetached(publicKeys_, ed25519::NodeListMessage(partnerId, document), signature,
                  "node list of partner " + Quoted(partnerId), ManifestRefusal::NodeListUnsigned,
                  ManifestRefusal::NodeListUntrusted);
}

// Runs the checks that need the parsed manifest, and returns normally only if all of them pass. A
// negative now skips the three that depend on the clock: expiry, longest validity and future
// serial. The serial is recorded after these checks, so a manifest they refuse never raises the
// bound for later ones.
void ManifestTrust::Accept(const PackageManifest& manifest, const ManifestRequest& request,
                           std::int64_t now, const std::string& signer) const {
    // A valid signature shows who signed, not that this is the document asked for. An empty
    // versionId asks for the current version, so any version passes here and the channel is
    // checked next.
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
    // Without this, any validly signed version could be served as the current one. A request that
    // names its version skips the check, whatever the channel.
    if (request.versionId.empty() && manifest.Channel() != kCurrentChannel) {
        throw ManifestTrustException(
            ManifestRefusal::NotCurrent,
            "the signed package manifest served as the current version was not published as "
            "current: the one of " +
                Described(manifest) + " names " +
                (manifest.Channel().empty() ? std::string("no channel")
                                            : "channel " + Quoted(manifest.Channel())) +
                ", not " + Quoted(kCurrentChannel) +
                "; the publisher makes a version current with qrn-pack --current");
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
    // Expires of 0 means no expiry. The expiry second itself is already too late: with Expires
    // 1000, a now of 999 passes and 1000 is refused.
    if (manifest.Expires() != 0 && now >= 0 &&
        static_cast<std::uint64_t>(now) >= manifest.Expires()) {
        throw ManifestTrustException(ManifestRefusal::Expired,
                                     "the signed package manifest has expired: the one of " +
                                         Described(manifest) + " expired at " +
                                         UtcTime(manifest.Expires()));
    }
    if (maxValiditySeconds_ != 0 && now >= 0) {
        // The limit counts from now, not from publication: with now 1000 and a maximum of 600 the
        // bound is 1600, so an expiry of 1600 passes and 1601 does not.
        const auto bound = static_cast<std::uint64_t>(now) + maxValiditySeconds_;
        const std::string allowed = "this client takes signed manifests valid for at most " +
                                    std::to_string(maxValiditySeconds_) + " seconds";
        // Tested on its own because 0 is never greater than the bound, so a manifest without
        // expiry would pass the comparison below.
        if (manifest.Expires() == 0) {
            throw ManifestTrustException(ManifestRefusal::Unbounded,
                                         "the signed package manifest never expires: the one of " +
                                             Described(manifest) + " names no expiry, and " +
                                             allowed);
        }
        if (manifest.Expires() > bound) {
            throw ManifestTrustException(
                ManifestRefusal::Unbounded,
                "the signed package manifest is valid for too long: the one of " +
                    Described(manifest) + " is valid until " + UtcTime(manifest.Expires()) +
                    ", and " + allowed + " (until " + UtcTime(bound) + ")");
        }
    }
    // Serials are read as publication times in seconds. This must come before Advance: a serial
    // far ahead, once recorded, would make later manifests with ordinary serials look like
    // rollbacks.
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
    // Compares and records under one exclusive lock, and returns the bound from before the call. A
    // store that cannot be read or written throws, so the manifest is not accepted.
    const std::uint64_t newest = store.Advance(
        {signer, manifest.PartnerId(), manifest.Id(), manifest.Channel()}, manifest.Serial());
    // With 100 recorded, serial 120 gets 100 back, becomes the new record and passes; 100 passes
    // again, being equal; 90 is refused unless downgrades are allowed. An allowed downgrade leaves
    // the record at 100, since Advance never lowers it.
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
