#include "qrn/common/StringEncoding.h"

#include <codecvt>
#include <locale>

// The converter is deprecated but is exactly the conversion the stored files were written with.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace qrn {
namespace {
using Converter = std::wstring_convert<std::codecvt_utf8_utf16<wchar_t>, wchar_t>;
}

std::wstring StringEncoding::Widen(const std::string& text) { return Converter().from_bytes(text); }

std::string StringEncoding::Narrow(const std::wstring& text) { return Converter().to_bytes(text); }

}  // namespace qrn
