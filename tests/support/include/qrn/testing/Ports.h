#pragma once

#include <cstdint>

namespace qrn::testing {

// A port on 127.0.0.1 that the kernel picked and that nothing listens on: it was bound and
// released again, for a server that binds it right after or for a refused connection.
std::uint16_t FreePort();
// Whether something accepts connections on the port of 127.0.0.1.
bool Accepts(std::uint16_t port);

}  // namespace qrn::testing
