#pragma once

#include <string>

#include "qrn/testing/Nginx.h"
#include "qrn/testing/TempDir.h"

namespace qrn::testing {

// Certificates as an operator makes them with the openssl command line: an authority the
// client is told to trust, and server certificates for the loopback address signed by it
// ("good"), signed by it for another name ("other-name"), signed by it but expired in 2020
// ("expired"), and signed by an authority nobody trusts ("unknown-authority"). Made in a temp
// folder of their own, removed with the object.
class Certificates {
public:
    Certificates();

    // Every command succeeded.
    bool Made() const { return ok; }
    std::string Log() const { return dir.Read("openssl.log"); }
    std::string CaFile() const { return dir / "ca.pem"; }
    // The server side of the certificate `name` (all share one key).
    Nginx::Tls Server(const std::string& name) const {
        return {dir / (name + ".pem"), dir / "server.key"};
    }

private:
    void Run(const std::string& command);
    void Sign(const std::string& name, const std::string& authority,
              const std::string& extensions);

    TempDir dir;
    bool ok = true;
};

}  // namespace qrn::testing
