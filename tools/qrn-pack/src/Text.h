#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qrn::publish::text {

// Well-formed UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool IsValidUtf8(std::string_view text);
// Any byte below 0x20, or DEL.
bool HasControlCharacter(std::string_view text);
// `text` in double quotes for messages, with control bytes shown as \xNN.
std::string Quote(std::string_view text);

}  // namespace qrn::publish::text
