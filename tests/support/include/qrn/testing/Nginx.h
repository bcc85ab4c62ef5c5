#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "qrn/testing/ChildProcess.h"
#include "qrn/testing/TempDir.h"

namespace qrn::testing {

// A real nginx in the foreground on a free loopback port, serving the folder `root`; stopped and
// waited for by the destructor. `serverConfig` is added inside its server block.
class Nginx {
public:
    static constexpr const char* kPath = "/usr/sbin/nginx";
    static bool Installed();

    // PEM files of the certificate (chain) and key an https server presents.
    struct Tls {
        std::string certificateFile;
        std::string keyFile;
    };

    explicit Nginx(const std::string& root, const std::string& serverConfig = "");
    // The same, speaking https only.
    Nginx(const std::string& root, const std::string& serverConfig, const Tls& tls);
    ~Nginx();
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    bool Running() const;
    std::uint16_t Port() const { return port_; }
    // "127.0.0.1:" port.
    std::string Host() const;
    // http:// or https:// Host() path.
    std::string Url(const std::string& path) const;
    std::string ErrorLog() const { return dir_.Read("error.log"); }

private:
    TempDir dir_;
    std::uint16_t port_ = 0;
    bool https_ = false;
    // Null when it could not start.
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace qrn::testing
