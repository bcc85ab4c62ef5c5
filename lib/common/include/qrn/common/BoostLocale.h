#pragma once

#include <locale>
#include <memory>

#include "qrn/common/SimpleLocale.h"

namespace qrn::locale {

// Translation through gettext catalogs with Boost.Locale. How the locale is generated is left
// to subclasses.
class BoostLocale : public SimpleLocale {
public:
    BoostLocale(const std::string& domain, const std::string& messagesPath, const std::string& id);

    std::string Id() const override;
    std::string Translate(const std::string& text) const override;
    std::string FormatTimeRemaining(int hours, int minutes, int seconds) const override;

protected:
    std::string domain_;
    std::string messagesPath_;
    std::string id_;
    std::locale locale_;
};

// Loads the catalogs of the domain from a folder laid out as <lang>/LC_MESSAGES/<domain>.mo.
class FileBoostLocale : public BoostLocale {
public:
    FileBoostLocale(const std::string& domain, const std::string& messagesPath,
                    const std::string& id);

    void SetLocale(const std::string& id) override;

protected:
    // Generates the locale for `id`, retrying with ".UTF-8" appended; the retry's failure throws.
    void ConstructLocale(const std::string& id);
};

// The catalogs of this platform's user: like FileBoostLocale, but an empty `id` means the user's
// preferred language (from the environment).
std::unique_ptr<BoostLocale> MakeUserLocale(const std::string& domain,
                                            const std::string& messagesPath, const std::string& id);

}  // namespace qrn::locale
