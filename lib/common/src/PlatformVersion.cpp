/*
 * Finds the name of the Linux distribution for display. The standard os-release locations are
 * tried in order, and the first one that yields a non-empty name wins. A file that cannot be
 * opened simply gives no lines and so ends in the fallback text.
 */
#include "qrn/common/PlatformVersion.h"

#include <fstream>

namespace qrn {
namespace {

const char kUnknown[] = "Linux Unknown";

std::string Unquote(std::string value) {
    // The outer quotes go before the escapes are resolved, so "A \"B\"" becomes A "B".
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
    }
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A lone backslash at the end has nothing to escape and is kept.
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        out += value[i];
    }
    return out;
}

}  // namespace

std::string GetPlatformVersion(const std::string& osReleasePath) {
    std::ifstream in(osReleasePath);
    std::string line;
    while (std::getline(in, line)) {
        const std::string key = "PRETTY_NAME=";
        if (line.compare(0, key.size(), key) == 0) {
            const std::string name = Unquote(line.substr(key.size()));
            // An empty name does not end the search; a later line may still supply one.
            if (!name.empty()) return "Linux " + name;
        }
    }
    return kUnknown;
}

std::string GetPlatformVersion() {
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        const std::string version = GetPlatformVersion(path);
        if (version != kUnknown) return version;
    }
    return kUnknown;
}

const std::string GlobalCachedPlatformVersion = GetPlatformVersion();

}  // namespace qrn
