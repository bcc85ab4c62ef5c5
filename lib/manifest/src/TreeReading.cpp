/*
 * Looks up direct children of a property tree by exact name, and turns text into numbers or into
 * quoted pieces of error messages. Both text lookups go through FindChild, so the first of several
 * equal names wins; they differ only in whether a missing child means an exception or the
 * fallback.
 */
#include "TreeReading.h"

#include <charconv>
#include <string_view>

#include "qrn/manifest/ManifestException.h"

namespace qrn::detail {

const ptree* FindChild(const ptree& tree, const std::string& name) {
    for (const auto& [key, child] : tree) {
        if (key == name) return &child;
    }
    return nullptr;
}

const std::string& RequiredText(const ptree& tree, const std::string& name,
                                const std::string& context) {
    const ptree* child = FindChild(tree, name);
    if (child == nullptr) {
        throw ManifestParseException((context.empty() ? "" : context + ": ") + "<" + name +
                                     "> missing");
    }
    // The reference points into the tree, so it must not outlive the child it was taken from.
    return child->data();
}

std::string OptionalText(const ptree& tree, const std::string& name, const std::string& fallback) {
    const ptree* child = FindChild(tree, name);
    return child == nullptr ? fallback : child->data();
}

std::optional<std::uint64_t> ParseUnsigned(const std::string& text) {
    constexpr const char* kSpace = " \t\n\v\f\r";
    const std::size_t first = text.find_first_not_of(kSpace);
    if (first == std::string::npos) return std::nullopt;
    const std::size_t last = text.find_last_not_of(kSpace);
    const std::string_view digits(text.data() + first, last - first + 1);
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t value = 0;
    const char* end = digits.data() + digits.size();
    // Overflow comes back as an error code: 18446744073709551615 is read, 18446744073709551616
    // gives no value.
    const auto [ptr, ec] = std::from_chars(digits.data(), end, value);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

std::string Quoted(const std::string& text) {
    constexpr std::size_t kShown = 200;
    std::string out = "\"";
    // The limit counts bytes of input, not of output: 200 control characters become 800
    // characters, since each is written as four.
    for (std::size_t i = 0; i < text.size() && i < kShown; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            static const char kHex[] = "0123456789abcdef";
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(c);
        }
    }
    if (text.size() > kShown) out += "...";
    return out + "\"";
}

}  // namespace qrn::detail
