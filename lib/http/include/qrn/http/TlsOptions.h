#pragma once

#include <string>

namespace qrn::http {

// How every request of a factory checks https servers. Certificates and host names are always
// verified; only the authorities trusted can be chosen. A plain value.
struct TlsOptions {
    // PEM bundle of the trusted certificate authorities; empty: the system's store.
    std::string caFile;
    // The oldest TLS version accepted, of servers and of an https proxy: "1.2" or "1.3".
    std::string minVersion = "1.2";
};

}  // namespace qrn::http
