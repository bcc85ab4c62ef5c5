#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qrn/manifest/ManifestException.h"

namespace qrn {

class PackageManifest;

// Why a client that trusts publisher keys refused a package manifest.
enum class ManifestRefusal {
    Unsigned,    // the document has no signature
    Untrusted,   // the signature is malformed or valid under no trusted key
    Mismatch,    // signed for another partner, package or version than asked for
    Rollback,    // older than a signed manifest already accepted
    Expired,     // past its signed expiry
    InvalidKey,  // a configured key is not an Ed25519 public key
    Undigested,  // a file carries no digests, so the signature would not cover its bytes
    Future,      // its serial lies far beyond the current time
    NotCurrent,  // served as the current version, but not published as current
    Unbounded,   // valid without an expiry, or for longer than the client allows
    NodeListUnsigned,   // the node list has no signature
    NodeListUntrusted,  // the node list's signature is malformed or valid under no trusted key
};

// A refusal, with a message for people. Never worth a retry: the same documents are refused
// again.
class ManifestTrustException : public ManifestException {
public:
    ManifestTrustException(ManifestRefusal refusal, std::string message)
        : refusal_(refusal), message_(std::move(message)) {}
    ManifestRefusal Refusal() const { return refusal_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    ManifestRefusal refusal_;
    std::string message_;
};

// The channel of the document that names a package's current version.
inline constexpr char kCurrentChannel[] = "current";

// What a client asked for: the manifest must be signed for exactly this.
struct ManifestRequest {
    std::string partnerId;
    std::string packageId;
    // Empty for the current version: any version the publisher published as current.
    std::string versionId;
};

// The checks of a signed package manifest. Immutable after construction; thread-safe (the
// serial store orders concurrent acceptances).
class ManifestTrust {
public:
    // `serialsFile`: the serial store's file (see ManifestSerialStore::Resolve).
    // `maxValiditySeconds`: when not 0, a manifest must expire, and at most this long after it
    // is checked.
    ManifestTrust(std::vector<std::string> publicKeys, std::string serialsFile,
                  bool allowDowngrade, std::uint64_t maxValiditySeconds = 0);

    // Throws InvalidKey naming the first configured key that is not base64 of 32 bytes.
    static void CheckKeys(const std::vector<std::string>& publicKeys);

    // Why a stored transfer that needs `recordedKeys` (and signatures, when
    // `signaturesRequired`) cannot go on where `trustedKeys` are trusted: a key of the record
    // is not trusted there, or signatures are needed and no key is trusted. Empty when it can.
    // Going on with fewer checks than the transfer was started with would fail open.
    static std::string UnmetRequirement(const std::vector<std::string>& recordedKeys,
                                        bool signaturesRequired,
                                        const std::vector<std::string>& trustedKeys);

    // Whether manifests must be signed: some key is trusted.
    bool Required() const { return !publicKeys_.empty(); }

    // `signature`: the text of the detached signature document, empty when there is none.
    // Returns the trusted key the signature holds under. Throws Unsigned or Untrusted.
    std::string CheckSignature(const std::string& document, const std::string& signature) const;
    // The same for the node list of `partnerId`; throws NodeListUnsigned or NodeListUntrusted.
    void CheckNodeListSignature(const std::string& partnerId, const std::string& document,
                                const std::string& signature) const;

    // How far ahead of `now` a serial (a publication time) may be: the publisher's clock and
    // the client's differ, and serials published within one second count up.
    static constexpr std::int64_t kSerialLeadSeconds = 24 * 60 * 60;

    // The checks of a document whose signature held under `signer`, in this order: what it is
    // signed for (the current version only by a document of the current channel), that every
    // file carries digests, its expiry against `now` (seconds since the epoch) and the bound
    // on its validity, its serial against `now`, and its serial against the newest accepted on
    // its stream (see SerialStream), which it then becomes when newer. Throws Mismatch,
    // NotCurrent, Undigested, Expired, Unbounded, Future or Rollback; a serial store that
    // cannot be used throws ManifestSerialStoreException.
    void Accept(const PackageManifest& manifest, const ManifestRequest& request, std::int64_t now,
                const std::string& signer) const;

private:
    const std::vector<std::string> publicKeys_;
    const std::string serialsFile_;
    const bool allowDowngrade_;
    const std::uint64_t maxValiditySeconds_;
};

}  // namespace qrn
