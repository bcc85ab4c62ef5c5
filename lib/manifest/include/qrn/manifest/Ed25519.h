#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qrn::ed25519 {

// Ed25519 signatures as configurations and detached signature documents carry them: base64 (the
// original alphabet, with padding) of the 32-byte public key and of the 64-byte detached
// signature. A key signs only labelled messages, never raw bytes. Every function is thread-safe.

enum class SignatureCheck {
    Valid,
    Missing,           // no signature text
    Malformed,         // not base64 of 64 bytes
    NoTrustedKey,      // no configured key decodes to 32 bytes
    InvalidSignature,  // made over other bytes or with a key that is not trusted
};

// Whether `text` (surrounding white space ignored) is base64 of exactly 32 bytes.
bool IsPublicKey(const std::string& text);
// Whether `text` is base64 of 64 bytes, as a private key file holds: refused wherever a public
// key is asked for, and never repeated in a message.
bool IsPrivateKey(const std::string& text);
// Why `text` is refused as a public key, without repeating any of it: the words after "is".
std::string WhyNotPublicKey(const std::string& text);

// The message a package manifest's signature covers: a label followed by the document's exact
// bytes. The label names the kind of message and its version; the first version's signatures
// were made by publishers that also signed package files' raw bytes, which a file chosen by
// someone else could turn into a manifest signature, so they are no longer accepted.
std::string ManifestMessage(const std::string& document);

// The message a node list's signature covers: its own label, the partner it is the list of
// (length first, so that no partner and document pair reads as another) and the document's
// exact bytes. A list signed for one partner is no list of another.
std::string NodeListMessage(const std::string& partnerId, const std::string& document);

// Whether `signature` is valid for `message` under any of `publicKeys`. When it is and `signer`
// is given, the key that holds is stored there, surrounding white space removed.
SignatureCheck Verify(const std::vector<std::string>& publicKeys, const std::string& message,
                      const std::string& signature, std::string* signer = nullptr);

// Base64 of the bytes.
std::string ToBase64(const unsigned char* data, std::size_t size);
// Exactly `size` bytes decoded from base64 text (surrounding white space ignored), or false.
bool FromBase64(const std::string& text, unsigned char* out, std::size_t size);

}  // namespace qrn::ed25519
