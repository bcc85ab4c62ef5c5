/*
 * Makes, loads and uses the Ed25519 private key that signs manifests and node lists. Generate and
 * Load both start libsodium, then hand the secret to a SigningKey, which alone owns the bytes in
 * secret_ and overwrites them before letting go. The signing methods build a message from the
 * document, sign it detached and return Base64 text with a line end.
 */
#include "qrn/publish/Signing.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qrn/manifest/Ed25519.h"
#include "qrn/publish/Publisher.h"

#include "FileIo.h"

namespace qrn::publish {
namespace {

using ed25519::FromBase64;
using ed25519::ToBase64;

// sodium_init returns 1 when it has run before, so calling this for each key is harmless; only a
// negative result is a failure.
void InitializeSodium() {
    if (sodium_init() < 0) throw PublishException("the cryptography library cannot start");
}

}  // namespace

std::string SigningKey::Generate(const std::string& keyFile) {
    InitializeSodium();
    std::vector<unsigned char> secret(crypto_sign_SECRETKEYBYTES);
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    crypto_sign_keypair(publicKey, secret.data());
    // From here the destructor wipes the secret even when a later step throws. The Base64 copy in
    // `encoded` has no such owner and is wiped by hand on each way out.
    SigningKey key(std::move(secret));
    std::string encoded = ToBase64(key.secret_.data(), key.secret_.size()) + "\n";

    // Never replace an existing key: it may be the only copy.
    io::UniqueFd fd(::open(keyFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.Get() < 0) {
        sodium_memzero(encoded.data(), encoded.size());
        throw PublishException("cannot create key file " + keyFile + ": " + std::strerror(errno));
    }
    try {
        io::WriteAll(fd.Get(), reinterpret_cast<const unsigned char*>(encoded.data()),
                     encoded.size(), keyFile);
        fd.Close(keyFile);
    } catch (...) {
        // A half-written file must go as well: O_EXCL would refuse its name at the next attempt.
        sodium_memzero(encoded.data(), encoded.size());
        ::unlink(keyFile.c_str());
        throw;
    }
    sodium_memzero(encoded.data(), encoded.size());
    const std::string publicText = key.PublicKey();
    io::WriteFileAtomically(keyFile + ".pub", publicText + "\n", 0644);
    return publicText;
}

SigningKey SigningKey::Load(const std::string& keyFile) {
    InitializeSodium();
    // Whoever else can read the key can sign as the publisher: such a key is not used.
    struct stat status {};
    // Mode 0640 has the group's read bit and is refused; 0600 passes. When stat fails, the check
    // is skipped and the read below decides.
    if (::stat(keyFile.c_str(), &status) == 0 && (status.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        throw PublishException("key file " + keyFile + " can be read by other users (mode " + mode +
                               "); make it private (chmod 600) and, since others may " +
                               "have copied it, consider a new key");
    }
    std::string text = io::ReadFile(keyFile);
    std::vector<unsigned char> secret(crypto_sign_SECRETKEYBYTES);
    const bool valid = FromBase64(text, secret.data(), secret.size());
    // Wiped before the result is looked at, so that both outcomes are covered.
    sodium_memzero(text.data(), text.size());
    if (!valid) {
        sodium_memzero(secret.data(), secret.size());
        throw PublishException("key file " + keyFile + " does not hold an Ed25519 private key");
    }
    return SigningKey(std::move(secret));
}

SigningKey::SigningKey(std::vector<unsigned char> secret) : secret_(std::move(secret)) {}

SigningKey::SigningKey(SigningKey&& other) noexcept : secret_(std::move(other.secret_)) {
    other.secret_.clear();
}

SigningKey& SigningKey::operator=(SigningKey&& other) noexcept {
    if (this != &other) {
        // The old secret has to be overwritten before the assignment gives up its buffer.
        Wipe();
        secret_ = std::move(other.secret_);
        other.secret_.clear();
    }
    return *this;
}

SigningKey::~SigningKey() { Wipe(); }

// Unlike a memset, sodium_memzero is not optimized away when the bytes are never read again.
void SigningKey::Wipe() noexcept {
    if (!secret_.empty()) sodium_memzero(secret_.data(), secret_.size());
}

std::string SigningKey::SignManifest(const std::string& document) const {
    return Sign(ed25519::ManifestMessage(document));
}

std::string SigningKey::SignNodeList(const std::string& partnerId,
                                     const std::string& document) const {
    return Sign(ed25519::NodeListMessage(partnerId, document));
}

// Needs a key that still holds its secret: after a move secret_ is empty.
std::string SigningKey::Sign(const std::string& message) const {
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), secret_.data());
    return ToBase64(signature, sizeof signature) + "\n";
}

std::string SigningKey::PublicKey() const {
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    // libsodium's secret key contains the public key, so none is stored separately.
    crypto_sign_ed25519_sk_to_pk(publicKey, secret_.data());
    return ToBase64(publicKey, sizeof publicKey);
}

}  // namespace qrn::publish
