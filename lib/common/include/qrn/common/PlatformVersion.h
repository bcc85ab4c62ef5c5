#pragma once

#include <string>

namespace qrn {

// "Linux " followed by the distribution's PRETTY_NAME, or "Linux Unknown".
std::string GetPlatformVersion();

// Reads an os-release style file; exposed so that the fallback can be tested.
std::string GetPlatformVersion(const std::string& osReleasePath);

// GetPlatformVersion(), computed once during static initialisation and only read afterwards.
extern const std::string GlobalCachedPlatformVersion;

}  // namespace qrn
