#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qrn::publish {

// An Ed25519 private key for signing package manifests and node lists. The key bytes never leave this object
// except into the key file; they are wiped on destruction. Move-only; const operations are
// thread-safe.
class SigningKey {
public:
    // Creates a key pair: the private key goes to `keyFile` (base64, mode 0600; an existing
    // file is never overwritten), the public key to keyFile + ".pub". Returns the public key in
    // base64. Throws PublishException.
    static std::string Generate(const std::string& keyFile);
    // Reads a key file written by Generate. Throws PublishException, also for a key file that
    // other users can read.
    static SigningKey Load(const std::string& keyFile);

    SigningKey(SigningKey&& other) noexcept;
    SigningKey& operator=(SigningKey&& other) noexcept;
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;
    ~SigningKey();

    // The detached signature document of a package manifest: base64 of the signature over the
    // manifest's label and the document's exact bytes (see ed25519::ManifestMessage), and a
    // line end. The key signs nothing else: a signature over bytes someone else chose could
    // pass for a message of another kind.
    std::string SignManifest(const std::string& document) const;
    // The detached signature document of the node list of `partnerId` (see
    // ed25519::NodeListMessage), in the same form.
    std::string SignNodeList(const std::string& partnerId, const std::string& document) const;
    std::string PublicKey() const;

private:
    explicit SigningKey(std::vector<unsigned char> secret);
    void Wipe() noexcept;
    // The detached signature document of a labelled message.
    std::string Sign(const std::string& message) const;

    // libsodium's 64-byte secret key (seed and public key).
    std::vector<unsigned char> secret_;
};

}  // namespace qrn::publish
