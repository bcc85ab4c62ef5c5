/*
 * Checks and converts byte strings so they can be stored or shown as text. IsStorableText and
 * ReadableText walk the string with the same UTF-8 check, one to refuse bad input and the other to
 * replace it. HexBytes and BytesOfHex carry arbitrary bytes as hex digits and back.
 */
#include "StoredText.h"

#include <stdexcept>

#include "qrn/common/StringEncoding.h"

namespace qrn::detail {
namespace {

// The length of the valid UTF-8 sequence at `at`, or 0. Overlong forms, surrogates and code
// points above U+10FFFF are invalid.
std::size_t SequenceLength(const std::string& text, std::size_t at) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // A smaller second byte would be an overlong form, as in E0 80 80.
        if (lead == 0xE0) low = 0xA0;
        // ED A0 and up would encode surrogates, from U+D800.
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        // F4 8F BF BF is U+10FFFF, the last code point.
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is refused before its later bytes are read.
    if (at + length > text.size()) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    }
    return length;
}

}  // namespace

bool IsStorableText(const std::string& text) {
    // Checked here as well as by the converter, which may let an overlong form through and
    // then write back other bytes than it read.
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = SequenceLength(text, at);
        if (length == 0) return false;
        at += length;
    }
    try {
        // The result is dropped; what matters is whether the conversion throws.
        StringEncoding::Widen(text);
        return true;
    } catch (const std::range_error&) {
        return false;
    }
}

std::string ReadableText(const std::string& text) {
    std::string readable;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = SequenceLength(text, at);
        if (length == 0) {
            // U+FFFD in UTF-8, one for each bad byte. Moving on by a single byte keeps what
            // follows: C3 followed by the letter b gives U+FFFD and b.
            readable += "\xEF\xBF\xBD";
            ++at;
        } else {
            readable.append(text, at, length);
            at += length;
        }
    }
    return readable;
}

std::string HexBytes(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * bytes.size());
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        hex += kDigits[b >> 4];
        hex += kDigits[b & 0x0F];
    }
    return hex;
}

// Takes both letter cases, though HexBytes writes lower case. An empty string gives empty bytes,
// not nullopt.
std::optional<std::string> BytesOfHex(const std::string& hex) {
    const auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = value(hex[i]), low = value(hex[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // For "1f" this is 1 * 16 + 15 = 31.
        bytes += static_cast<char>(high * 16 + low);
    }
    return bytes;
}

}  // namespace qrn::detail
