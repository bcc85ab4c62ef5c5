/*
 * Encodes and decodes base64 keys and signatures with libsodium, and checks detached Ed25519
 * signatures over labelled messages. FromBase64 is the one decoder: the key tests and Verify hand
 * it a buffer of the exact size they expect, and it accepts nothing shorter or longer.
 * ManifestMessage and NodeListMessage put a distinct label in front of a document, so a signature
 * made for one kind of message does not verify for the other. Verify starts libsodium itself
 * before it decodes.
 */
#include "qrn/manifest/Ed25519.h"

#include <cstring>
#include <stdexcept>

#include <sodium.h>

namespace qrn::ed25519 {
namespace {

void InitializeSodium() {
    // sodium_init is idempotent and thread-safe; it only fails when no randomness is available.
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
}

}  // namespace

std::string ToBase64(const unsigned char* data, std::size_t size) {
    // The encoded length counts the terminating NUL: 32 bytes give 45 here, and the resize below
    // cuts the string to its 44 characters.
    std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

bool FromBase64(const std::string& text, unsigned char* out, std::size_t size) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return false;
    const auto last = text.find_last_not_of(" \t\r\n");
    const char* begin = text.c_str() + first;
    const std::size_t count = last + 1 - first;
    std::size_t length = 0;
    const char* end = nullptr;
    // No characters are ignored, so a line break inside the text ends the decoding early. With end
    // passed, libsodium reports where it stopped instead of failing, which is why the return below
    // compares it with the end of the trimmed text; length catches input that decodes to too few
    // bytes.
    if (sodium_base642bin(out, size, begin, count, nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        return false;
    }
    return length == size && end == begin + count;
}

bool IsPublicKey(const std::string& text) {
    unsigned char key[crypto_sign_PUBLICKEYBYTES];
    return FromBase64(text, key, sizeof key);
}

bool IsPrivateKey(const std::string& text) {
    unsigned char key[crypto_sign_SECRETKEYBYTES];
    const bool decoded = FromBase64(text, key, sizeof key);
    // The decoded secret is wiped from the stack whatever the result; sodium_memzero is not
    // optimized away as a plain memset could be.
    sodium_memzero(key, sizeof key);
    return decoded;
}

std::string WhyNotPublicKey(const std::string& text) {
    if (IsPrivateKey(text)) {
        return "an Ed25519 private key, which must stay secret: pass the public key (the "
               "KEYFILE.pub that qrn-pack keygen wrote), and make a new key pair if this one "
               "was seen by others";
    }
    return "not an Ed25519 public key (base64 of 32 bytes); the " + std::to_string(text.size()) +
           " characters given are not repeated";
}

namespace {

std::string Trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") + 1 - first);
}

std::string Labelled(const char* label, std::size_t labelSize, const std::string& subject,
                     const std::string& document) {
    std::string message;
    message.reserve(labelSize + subject.size() + document.size());
    return message.append(label, labelSize).append(subject).append(document);
}

}  // namespace

// Keys that do not decode are skipped.
SignatureCheck Verify(const std::vector<std::string>& publicKeys, const std::string& message,
                      const std::string& signature, std::string* signer) {
    InitializeSodium();
    if (signature.find_first_not_of(" \t\r\n") == std::string::npos) {
        return SignatureCheck::Missing;
    }
    unsigned char bytes[crypto_sign_BYTES];
    if (!FromBase64(signature, bytes, sizeof bytes)) return SignatureCheck::Malformed;
    bool anyKey = false;
    for (const auto& text : publicKeys) {
        unsigned char key[crypto_sign_PUBLICKEYBYTES];
        if (!FromBase64(text, key, sizeof key)) continue;
        anyKey = true;
        if (crypto_sign_verify_detached(
                bytes, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                key) == 0) {
            if (signer) *signer = Trimmed(text);
            return SignatureCheck::Valid;
        }
    }
    // An empty key list, or one where nothing decoded, ends as NoTrustedKey; InvalidSignature
    // means at least one usable key was tried.
    return anyKey ? SignatureCheck::InvalidSignature : SignatureCheck::NoTrustedKey;
}

std::string ManifestMessage(const std::string& document) {
    static const char kLabel[] = "qrn package manifest v2\n";
    return Labelled(kLabel, sizeof kLabel - 1, {}, document);
}

std::string NodeListMessage(const std::string& partnerId, const std::string& document) {
    static const char kLabel[] = "qrn node list v1\n";
    // The length in front of the id fixes where it ends: partner ab gives 2:ab and a newline, so
    // no id can be made to run into the document.
    return Labelled(kLabel, sizeof kLabel - 1,
                    std::to_string(partnerId.size()) + ":" + partnerId + "\n", document);
}

}  // namespace qrn::ed25519
