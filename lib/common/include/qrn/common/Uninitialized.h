#pragma once

namespace qrn {

// Placeholder text for identifiers, versions and paths that are not known yet.
inline constexpr const char* kUninitialized = "?";

}  // namespace qrn
