/*
 * Turns a transfer's error or state number into text: the enumerator's spelling, and for errors
 * also a plain explanation for the terminal. The functions share no state and return fresh
 * strings. Each is a switch without a default branch, followed by a fallback return, so a value
 * without a case still gives printable text. A new enumerator therefore needs a case in its name
 * switch and, for an error, in the message switch too.
 */
#include "ErrorText.h"

namespace qrn::cli {

// The spelling is written out by hand, so renaming an enumerator leaves the text unchanged until
// its string is edited as well. Leaving out a default lets compilers that check enum switches
// point at an enumerator without a case.
std::string ErrorName(TransferError error) {
    switch (error) {
        case TransferError::None:
            return "None";
        case TransferError::PackageUnavailable:
            return "PackageUnavailable";
        case TransferError::ConnectionFailed:
            return "ConnectionFailed";
        case TransferError::OutOfMemory:
            return "OutOfMemory";
        case TransferError::InsufficientSpace:
            return "InsufficientSpace";
        case TransferError::FileAccess:
            return "FileAccess";
        case TransferError::SizeMismatch:
            return "SizeMismatch";
        case TransferError::WriteFailed:
            return "WriteFailed";
        case TransferError::Unexpected:
            return "Unexpected";
        case TransferError::Internal:
            return "Internal";
        case TransferError::Geofenced:
            return "Geofenced";
        case TransferError::ManifestUnsigned:
            return "ManifestUnsigned";
        case TransferError::ManifestUntrusted:
            return "ManifestUntrusted";
        case TransferError::ManifestMismatch:
            return "ManifestMismatch";
        case TransferError::ManifestRollback:
            return "ManifestRollback";
        case TransferError::ManifestExpired:
            return "ManifestExpired";
        case TransferError::InvalidPublicKey:
            return "InvalidPublicKey";
        case TransferError::SecureConnectionFailed:
            return "SecureConnectionFailed";
        case TransferError::DigestMismatch:
            return "DigestMismatch";
        case TransferError::ManifestWithoutDigests:
            return "ManifestWithoutDigests";
        case TransferError::ManifestFromFuture:
            return "ManifestFromFuture";
        case TransferError::TrustRequirementUnmet:
            return "TrustRequirementUnmet";
        case TransferError::SerialStoreUnusable:
            return "SerialStoreUnusable";
        case TransferError::TooManyNodes:
            return "TooManyNodes";
        case TransferError::NodeRedirectRefused:
            return "NodeRedirectRefused";
        case TransferError::NodeRequestsExhausted:
            return "NodeRequestsExhausted";
        case TransferError::NodeListUntrusted:
            return "NodeListUntrusted";
        case TransferError::ManifestNotCurrent:
            return "ManifestNotCurrent";
        case TransferError::ManifestValidityUnbounded:
            return "ManifestValidityUnbounded";
        // The header derives kLastTransferError from this enumerator, so adding an error with a
        // higher number means moving that constant as well. The exit status is 10 plus the number,
        // hence an error numbered 120 would share 130 with kExitSignaled.
        case TransferError::DestinationInUse:
            return "DestinationInUse";
    }
    // Reached for a number that matches no case. If 57 has none, it comes out as Error57, so the
    // number still reaches the reader.
    return "Error" + std::to_string(static_cast<int>(error));
}

// Messages start in lower case and end without a full stop, so they can be set behind a prefix or
// inside a longer sentence. Long ones are split into adjacent literals that the compiler joins,
// which is why the first piece ends with a space before its closing quote.
std::string ErrorMessage(TransferError error) {
    switch (error) {
        case TransferError::None:
            return "no error";
        case TransferError::PackageUnavailable:
            return "the package is not available: it does not exist, is disabled, or a server "
                   "refused it";
        case TransferError::ConnectionFailed:
            return "could not reach the servers (connection, time-out or server error)";
        case TransferError::OutOfMemory:
            return "the machine ran out of memory";
        case TransferError::InsufficientSpace:
            return "there is not enough free space at the destination";
        case TransferError::FileAccess:
            return "a file or folder at the destination cannot be accessed";
        // One error stands for several findings about a file, so the text has to name them all.
        // Wrong bytes sent by a content node have an error of their own, DigestMismatch.
        case TransferError::SizeMismatch:
            return "a file is missing, has the wrong size or does not match its checksums";
        case TransferError::WriteFailed:
            return "writing to the destination failed";
        case TransferError::Unexpected:
            return "an unexpected request failure";
        case TransferError::Internal:
            return "an internal error of the transfer library";
        case TransferError::Geofenced:
            return "the package may not be delivered to this country";
        case TransferError::ManifestUnsigned:
            return "the package manifest carries no signature, and only packages signed by a "
                   "trusted publisher are accepted";
        case TransferError::ManifestUntrusted:
            return "the package manifest is not signed by a trusted publisher";
        case TransferError::ManifestMismatch:
            return "the signed package manifest is for another partner, package or version than "
                   "the one asked for";
        // Some texts name parts of the command line literally, here --allow-downgrade and further
        // down --max-nodes, --max-validity and qrn resume. Renaming one of those means changing
        // the message too.
        case TransferError::ManifestRollback:
            return "the signed package manifest is older than one already accepted "
                   "(--allow-downgrade accepts it)";
        case TransferError::ManifestExpired:
            return "the signed package manifest has expired";
        case TransferError::InvalidPublicKey:
            return "a trusted public key is not an Ed25519 public key (base64 of 32 bytes)";
        case TransferError::SecureConnectionFailed:
            return "no secure connection could be made: a server's TLS certificate was refused, "
                   "the TLS handshake failed, or an https request was redirected to plain http";
        case TransferError::DigestMismatch:
            return "a content node sent bytes that do not match the digests of the package "
                   "manifest, and no other node sent the real ones";
        case TransferError::ManifestWithoutDigests:
            return "the signed package manifest lists a file without digests";
        case TransferError::ManifestFromFuture:
            return "the signed package manifest's serial lies far in the future";
        case TransferError::TrustRequirementUnmet:
            return "the stored transfer accepts only packages signed with a publisher key that "
                   "is not trusted here";
        case TransferError::SerialStoreUnusable:
            return "the record of accepted package manifests is damaged or cannot be read or "
                   "written";
        case TransferError::TooManyNodes:
            return "the node list names more content nodes than this client takes (--max-nodes)";
        case TransferError::NodeRedirectRefused:
            return "a content node redirected a request where it may not go: off the nodes of the "
                   "list when a publisher key is trusted, a second time, or with credentials";
        case TransferError::NodeRequestsExhausted:
            return "the content nodes failed so many requests that this run gave up (qrn resume "
                   "tries again)";
        case TransferError::NodeListUntrusted:
            return "the node list is not signed by a trusted publisher";
        case TransferError::ManifestNotCurrent:
            return "the signed package manifest served as the current version was not published "
                   "as current";
        // Differs from ManifestExpired, which is about an end that has passed: here the end is
        // absent or lies too far ahead.
        case TransferError::ManifestValidityUnbounded:
            return "the signed package manifest never expires, or stays valid longer than this "
                   "client allows (--max-validity)";
        case TransferError::DestinationInUse:
            return "another transfer is writing into the destination folder";
    }
    // Unlike the fallback of ErrorName, this one does not show the number, so a caller that wants
    // it visible has to print the name beside the message.
    return "unknown error";
}

// The paused states are values of their own rather than a flag beside the state, so a test for one
// phase has to name both values, as Follower does for initialization.
std::string StateName(TransferState state) {
    switch (state) {
        case TransferState::Unknown:
            return "Unknown";
        case TransferState::Initializing:
            return "Initializing";
        case TransferState::InitializingPaused:
            return "InitializingPaused";
        case TransferState::Initialized:
            return "Initialized";
        case TransferState::Transferring:
            return "Transferring";
        case TransferState::TransferringPaused:
            return "TransferringPaused";
        case TransferState::Suspended:
            return "Suspended";
        case TransferState::Completed:
            return "Completed";
        case TransferState::Canceled:
            return "Canceled";
    }
    // An unlisted state 12 reads State12, which cannot be mistaken for an unlisted error, whose
    // text starts with Error.
    return "State" + std::to_string(static_cast<int>(state));
}

}  // namespace qrn::cli
