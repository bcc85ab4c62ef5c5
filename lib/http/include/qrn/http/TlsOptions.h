#pragma once

#include <string>

namespace qrn::http {

// How every request of a factory checks https servers. Certificates and host names are always
// verified; only the authorities trusted can be chosen. A plain value.
struct TlsOptions {
    // PEM bundle of the trusted certificate authorities; empty: the system's store.
    std::string caFile;
};

}  // namespace qrn::http
