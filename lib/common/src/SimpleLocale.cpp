/*
 * Formats numbers, sizes and times for display and fills placeholders in translated texts.
 * Translation itself and the wording of a time come from the subclass: these methods prepare the
 * values and call Translate or FormatTimeRemaining.
 */
#include "qrn/common/SimpleLocale.h"

#include <cstdint>
#include <iomanip>
#include <locale>
#include <sstream>

namespace qrn::locale {

std::string SimpleLocale::ReplaceAll(std::string text, const std::string& placeholder,
                                     const std::string& value) {
    // The search resumes behind the inserted value, so a value that contains the placeholder is
    // not expanded again and cannot loop. The placeholder must not be empty, as an empty one
    // matches everywhere.
    for (std::size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
        text.replace(at, placeholder.size(), value);
    }
    return text;
}

std::string SimpleLocale::TranslateFormat(const std::string& text, const std::string& arg) const {
    return ReplaceAll(Translate(text), "{1}", Translate(arg));
}

std::string SimpleLocale::TranslateFormatOnly(const std::string& text,
                                              const std::string& arg) const {
    return ReplaceAll(Translate(text), "{1}", arg);
}

std::string SimpleLocale::TranslateFormatOnly(const std::string& text, const std::string& first,
                                              const std::string& second) const {
    return ReplaceAll(TranslateFormatOnly(text, first), "{2}", second);
}

std::string SimpleLocale::FormatDouble(double value, int precision) const {
    std::ostringstream out;
    // Keeps the decimal point a point, whatever the global locale is.
    out.imbue(std::locale::classic());
    out << std::fixed << std::setprecision(precision) << value;
    return out.str();
}

std::string SimpleLocale::FormatPercentage(double value, int precision) const {
    return FormatDouble(value * 100, precision) + "%";
}

std::string SimpleLocale::FormatByteDisplay(const unsigned long long& bytes) const {
    if (bytes <= 1048575ull) return FormatDouble(bytes / 1024.0, 0) + " KB";
    if (bytes > 1073741823ull) return FormatDouble(bytes / 1073741824.0, 2) + " GB";
    // For example, 1,572,864 bytes give "1.50 MB".
    return FormatDouble(bytes / 1048576.0, 2) + " MB";
}

std::string SimpleLocale::FormatSecondsRemaining(int seconds) const {
    if (seconds == -1) return Translate("Calculating time remaining");
    // Wide enough for the added minute of the largest estimate.
    const std::int64_t s = seconds > 60 ? std::int64_t{seconds} + 60 : seconds;
    // An estimate of 3,700 seconds has become 3,760 here: 1 hour, 2 minutes and 40 seconds, shown
    // as 1 hour, 2 minutes.
    return FormatTimeRemaining(static_cast<int>(s / 3600), static_cast<int>((s % 3600) / 60),
                               static_cast<int>(s % 60));
}

}  // namespace qrn::locale
