#pragma once

#include <optional>
#include <string>

namespace qrn::detail {

// Stored records are JSON, whose text must be valid UTF-8, while the values they keep (a
// folder name above all) are bytes from the system. A value that is not valid UTF-8 is stored
// twice: readably, with U+FFFD in place of each byte that does not decode, and exactly, as
// hexadecimal digits under a second key that a reader prefers.

// Whether the JSON writer takes the text as it is.
bool IsStorableText(const std::string& text);
// The text with U+FFFD for every byte that does not begin a valid UTF-8 sequence.
std::string ReadableText(const std::string& text);
// Two lower-case hexadecimal digits per byte.
std::string HexBytes(const std::string& bytes);
// The bytes of HexBytes' text; empty when `hex` is not such a text.
std::optional<std::string> BytesOfHex(const std::string& hex);

}  // namespace qrn::detail
