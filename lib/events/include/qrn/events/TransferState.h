#pragma once

#include <cstdint>

namespace qrn {

// Where a transfer is in its life.
enum class TransferState : std::uint8_t {
    Unknown = 0,  // no such transfer, or a status built from an error alone
    Initializing = 1,
    InitializingPaused = 2,
    Initialized = 3,  // package, node list and geolocation known; waiting for a start
    Transferring = 4,
    TransferringPaused = 5,
    Suspended = 6,  // the work was given up; the transfer can be restored
    Completed = 7,
    Canceled = 8,
};

// Why a transfer stopped or is waiting for a retry.
enum class TransferError : std::uint8_t {
    None = 0,
    PackageUnavailable = 1,
    ConnectionFailed = 2,
    OutOfMemory = 3,
    InsufficientSpace = 4,
    FileAccess = 5,
    SizeMismatch = 6,
    WriteFailed = 7,
    Unexpected = 8,
    Internal = 9,
    Geofenced = 10,
    // Refusals of a package manifest by a client that trusts publisher keys. Never retried: the
    // same documents are refused again.
    ManifestUnsigned = 11,   // the manifest carries no signature
    ManifestUntrusted = 12,  // its signature is not valid under any trusted key
    ManifestMismatch = 13,   // signed for another partner, package or version than asked for
    ManifestRollback = 14,   // older than a signed manifest already accepted
    ManifestExpired = 15,    // past the expiry its publisher signed
    // A configured trusted key is not an Ed25519 public key; nothing was requested.
    InvalidPublicKey = 16,
    // An https server's certificate was refused, the TLS handshake failed, or a redirect would
    // have left https. Never retried: the same server gives the same answer.
    SecureConnectionFailed = 17,
    // A chunk's bytes match its CRC-32 but not the SHA-256 its manifest gives: a node sent
    // forged bytes, and no node was left to send the real ones.
    DigestMismatch = 18,
    // A signed package manifest lists a file without digests, so its signature would vouch for
    // nothing but the files' CRC-32.
    ManifestWithoutDigests = 19,
    // The node list names more content nodes than the client takes (maxNodes). Never retried.
    TooManyNodes = 20,
    // A content node redirected a request off the nodes a trusted list names, with
    // credentials, or more than once; the last attempt of a chunk was such a redirect.
    NodeRedirectRefused = 21,
    // The content nodes failed so many requests that the transfer's request budget is spent.
    // Never retried in the same run.
    NodeRequestsExhausted = 22,
    // A stored transfer needs signatures under keys the service resuming it does not trust (or
    // it trusts no key): going on would check less than the transfer was started with. Never
    // retried; the record is kept until canceled.
    TrustRequirementUnmet = 23,
    // The record of accepted signed manifests (the serial store) is damaged, empty, not a file,
    // or cannot be read or written. Never retried: nothing is accepted without it.
    SerialStoreUnusable = 24,
    // A signed package manifest's serial (its publication time) lies far in the future: once
    // accepted it would make every genuine update after it look like a rollback.
    ManifestFromFuture = 26,
    // With a trusted key, the node list carries no signature, or one that is malformed or valid
    // under no trusted key for its partner: a host that rewrites the list could aim every chunk
    // request anywhere. Never retried.
    NodeListUntrusted = 27,
    // A signed package manifest served as the current version names no "current" channel: a
    // version the publisher never made current. Never retried.
    ManifestNotCurrent = 28,
    // A signed package manifest never expires, or expires later than the client's bound on
    // validity (maxManifestValidity). Never retried.
    ManifestValidityUnbounded = 29,
    // Another transfer, of this process or another, is writing into the destination folder:
    // two transfers into one folder would mix their files. Never retried; nothing was written.
    DestinationInUse = 31,
};

// True for the states after which nothing more happens on its own: 0, 6, 7 and 8.
constexpr bool IsEndedState(TransferState state) {
    return state == TransferState::Unknown || state == TransferState::Suspended ||
           state == TransferState::Completed || state == TransferState::Canceled;
}

}  // namespace qrn
