#pragma once

#include <string>

namespace qrn {

// UTF-8 <-> UTF-16 conversion; the wide string holds one UTF-16 code unit per character.
// Invalid input throws std::range_error.
class StringEncoding {
public:
    static std::wstring Widen(const std::string& text);
    static std::string Narrow(const std::wstring& text);
};

}  // namespace qrn
