#pragma once

#include <string>

namespace qrn::locale {

// Translates message identifiers (the English texts themselves) and formats numbers, times and
// sizes for display. Used from the interface thread; SetLocale must not race with translations.
class SimpleLocale {
public:
    virtual ~SimpleLocale() = default;

    virtual std::string Id() const = 0;
    virtual void SetLocale(const std::string& id) = 0;
    // The catalog's translation of `text`, or `text` itself.
    virtual std::string Translate(const std::string& text) const = 0;
    // Translate(text) with every "{1}" replaced by Translate(arg).
    virtual std::string TranslateFormat(const std::string& text, const std::string& arg) const;
    // Translate(text) with every "{1}" replaced by `arg` as it is.
    virtual std::string TranslateFormatOnly(const std::string& text, const std::string& arg) const;
    // The two-argument form, then every "{2}" of the whole result replaced by `second`.
    virtual std::string TranslateFormatOnly(const std::string& text, const std::string& first,
                                            const std::string& second) const;
    // Fixed notation with exactly `precision` decimals in the classic locale.
    virtual std::string FormatDouble(double value, int precision) const;
    // FormatDouble(value x 100, precision) followed by "%".
    virtual std::string FormatPercentage(double value, int precision) const;
    // "KB" up to 1,048,575 bytes, "GB" above 1,073,741,823, "MB" between.
    virtual std::string FormatByteDisplay(const unsigned long long& bytes) const;
    // -1 means no estimate yet; above a minute any remainder counts as a further minute.
    virtual std::string FormatSecondsRemaining(int seconds) const;
    virtual std::string FormatTimeRemaining(int hours, int minutes, int seconds) const = 0;

    // Replaces every occurrence of `placeholder` in `text`.
    static std::string ReplaceAll(std::string text, const std::string& placeholder,
                                  const std::string& value);
};

}  // namespace qrn::locale
