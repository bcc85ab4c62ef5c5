#pragma once

#include "qrn/common/BoostLocale.h"

namespace qrn::locale::posix {

// A FileBoostLocale that falls back to the user's preferred language when given none.
class FileBoostLocaleImpl : public FileBoostLocale {
public:
    FileBoostLocaleImpl(const std::string& domain, const std::string& messagesPath,
                        const std::string& id);

    void SetLocale(const std::string& id) override;

    // The first of LANGUAGE (its first entry), LC_ALL, LC_MESSAGES and LANG that names a
    // language, cut at its first "." and followed by ".UTF-8"; empty when none does ("C" and
    // "POSIX" name none).
    std::string GetSystemLocale() const;
};

}  // namespace qrn::locale::posix
