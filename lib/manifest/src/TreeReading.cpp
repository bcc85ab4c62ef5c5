#include "TreeReading.h"

#include <charconv>

#include "qrn/manifest/ManifestException.h"

namespace qrn::detail {

const ptree* FindChild(const ptree& tree, const std::string& name) {
    for (const auto& [key, child] : tree) {
        if (key == name) return &child;
    }
    return nullptr;
}

const std::string& RequiredText(const ptree& tree, const std::string& name) {
    const ptree* child = FindChild(tree, name);
    if (child == nullptr) throw ManifestParseException();
    return child->data();
}

std::string OptionalText(const ptree& tree, const std::string& name, const std::string& fallback) {
    const ptree* child = FindChild(tree, name);
    return child == nullptr ? fallback : child->data();
}

std::optional<std::uint64_t> ParseUnsigned(const std::string& text) {
    if (text.empty()) return std::nullopt;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

}  // namespace qrn::detail
