/*
 * Picks the message locale from the environment whenever the caller gives an empty id, both at
 * construction and in SetLocale. MakeUserLocale hands the object out as a BoostLocale, so callers
 * need not know this class.
 */
#include "posix/FileBoostLocaleImpl.h"

#include <cstdlib>

namespace qrn::locale::posix {

FileBoostLocaleImpl::FileBoostLocaleImpl(const std::string& domain, const std::string& messagesPath,
                                         const std::string& id)
    : FileBoostLocale(domain, messagesPath, id) {
    if (id.empty()) ConstructLocale(GetSystemLocale());
}

void FileBoostLocaleImpl::SetLocale(const std::string& id) {
    ConstructLocale(id.empty() ? GetSystemLocale() : id);
}

std::string FileBoostLocaleImpl::GetSystemLocale() const {
    // The order decides: LANGUAGE=de wins even over LC_ALL=C. "de_DE.ISO-8859-1:en" is cut to
    // "de_DE.ISO-8859-1", then "de_DE", and returned as "de_DE.UTF-8".
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (!value) continue;
        std::string language(value);
        language = language.substr(0, language.find(':'));
        language = language.substr(0, language.find('.'));
        if (language.empty() || language == "C" || language == "POSIX") continue;
        return language + ".UTF-8";
    }
    return {};
}

}  // namespace qrn::locale::posix

namespace qrn::locale {

std::unique_ptr<BoostLocale> MakeUserLocale(const std::string& domain,
                                            const std::string& messagesPath,
                                            const std::string& id) {
    return std::make_unique<posix::FileBoostLocaleImpl>(domain, messagesPath, id);
}

}  // namespace qrn::locale
