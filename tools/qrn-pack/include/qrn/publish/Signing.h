#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qrn::publish {

// An Ed25519 private key for signing package files. The key bytes never leave this object
// except into the key file; they are wiped on destruction. Move-only; const operations are
// thread-safe.
class SigningKey {
public:
    // Creates a key pair: the private key goes to `keyFile` (base64, mode 0600; an existing
    // file is never overwritten), the public key to keyFile + ".pub". Returns the public key in
    // base64. Throws PublishException.
    static std::string Generate(const std::string& keyFile);
    // Reads a key file written by Generate. Throws PublishException.
    static SigningKey Load(const std::string& keyFile);

    SigningKey(SigningKey&& other) noexcept;
    SigningKey& operator=(SigningKey&& other) noexcept;
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;
    ~SigningKey();

    // Base64 of the detached Ed25519 signature of the bytes.
    std::string Sign(const unsigned char* data, std::size_t size) const;
    // The detached signature document of a package manifest: base64 of the signature over the
    // manifest context and the document's exact bytes (see ed25519::ManifestMessage), and a
    // line end.
    std::string SignManifest(const std::string& document) const;
    // Signs the whole file at `path` through a read-only memory map.
    std::string SignFile(const std::string& path) const;
    std::string PublicKey() const;

    // Whether `signature` (base64) is a valid signature of the bytes by `publicKey` (base64).
    // Thread-safe.
    static bool Verify(const std::string& publicKey, const unsigned char* data, std::size_t size,
                       const std::string& signature);

private:
    explicit SigningKey(std::vector<unsigned char> secret);
    void Wipe() noexcept;

    // libsodium's 64-byte secret key (seed and public key).
    std::vector<unsigned char> secret_;
};

}  // namespace qrn::publish
