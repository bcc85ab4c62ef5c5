#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qrn::ed25519 {

// Ed25519 signatures of package files as manifests and configurations carry them: base64
// (the original alphabet, with padding) of the 32-byte public key and the 64-byte detached
// signature over the file's bytes. Every function is thread-safe.

enum class SignatureCheck {
    Valid,
    Missing,           // no signature text
    Malformed,         // not base64 of 64 bytes
    NoTrustedKey,      // no configured key decodes to 32 bytes
    InvalidSignature,  // made over other bytes or with a key that is not trusted
};

// A short plain-words description of a result, for logs and messages.
const char* Describe(SignatureCheck check);

// Whether `text` (surrounding white space ignored) is base64 of exactly 32 bytes.
bool IsPublicKey(const std::string& text);

// Whether `signature` is valid for the bytes under any of `publicKeys`; keys that do not decode
// are skipped.
SignatureCheck Verify(const std::vector<std::string>& publicKeys, const unsigned char* data,
                      std::size_t size, const std::string& signature);

// Package manifests are signed over a context label followed by the document's exact bytes, so
// that the signature of a package file can never pass for the signature of a manifest (the same
// key signs both, and a file may hold any bytes).
std::string ManifestMessage(const std::string& document);

// Whether `signature` is valid for the manifest `document` under any of `publicKeys`.
SignatureCheck VerifyManifest(const std::vector<std::string>& publicKeys,
                              const std::string& document, const std::string& signature);

// Base64 of the bytes.
std::string ToBase64(const unsigned char* data, std::size_t size);
// Exactly `size` bytes decoded from base64 text (surrounding white space ignored), or false.
bool FromBase64(const std::string& text, unsigned char* out, std::size_t size);

}  // namespace qrn::ed25519
