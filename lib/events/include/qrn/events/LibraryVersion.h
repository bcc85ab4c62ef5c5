#pragma once

namespace qrn {

// The version of the transfer library as analytics and logs report it.
inline constexpr const char* kLibraryVersion = "1.3.5.4";

}  // namespace qrn
