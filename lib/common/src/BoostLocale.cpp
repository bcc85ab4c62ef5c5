/*
 * Translates texts with Boost.Locale and words the remaining time. Translations go through
 * locale_, which FileBoostLocale generates from the message catalogs, once on construction and
 * again on each SetLocale; the base class constructor leaves it at the default locale.
 */
#include "qrn/common/BoostLocale.h"

#include <boost/locale.hpp>

namespace qrn::locale {

BoostLocale::BoostLocale(const std::string& domain, const std::string& messagesPath,
                         const std::string& id)
    : domain_(domain), messagesPath_(messagesPath), id_(id) {}

std::string BoostLocale::Id() const { return id_; }

std::string BoostLocale::Translate(const std::string& text) const {
    return boost::locale::translate(text).str(locale_);
}

std::string BoostLocale::FormatTimeRemaining(int hours, int minutes, int seconds) const {
    // Singular and plural forms are separate whole sentences, so that a catalog can word each one
    // freely. Only the two largest units matter: 1 hour, 1 minute and 30 seconds gives "1 hour, 1
    // minute remaining", without the seconds.
    std::string text;
    std::vector<int> args;
    if (hours >= 2) {
        if (minutes >= 2) {
            text = "{1} hours, {2} minutes remaining";
            args = {hours, minutes};
        } else if (minutes == 1) {
            text = "{1} hours, 1 minute remaining";
            args = {hours};
        } else {
            text = "{1} hours remaining";
            args = {hours};
        }
    } else if (hours == 1) {
        if (minutes >= 2) {
            text = "1 hour, {1} minutes remaining";
            args = {minutes};
        } else if (minutes == 1) {
            text = "1 hour, 1 minute remaining";
        } else {
            text = "1 hour remaining";
        }
    } else if (minutes >= 2) {
        text = "{1} minutes remaining";
        args = {minutes};
    } else if (minutes == 1) {
        text = "1 minute remaining";
    } else if (seconds == 1) {
        text = "1 second remaining";
    } else {
        text = "{1} seconds remaining";
        // Zero and negative seconds both show as 0.
        args = {seconds >= 2 ? seconds : 0};
    }
    boost::locale::format format(Translate(text));
    // The format keeps references to its arguments until it is written.
    for (const int& arg : args) format % arg;
    return format.str(locale_);
}

FileBoostLocale::FileBoostLocale(const std::string& domain, const std::string& messagesPath,
                                 const std::string& id)
    : BoostLocale(domain, messagesPath, id) {
    ConstructLocale(id);
}

void FileBoostLocale::SetLocale(const std::string& id) { ConstructLocale(id); }

void FileBoostLocale::ConstructLocale(const std::string& id) {
    // Id() reports the name as requested, even if the locale came from the retry: "de_DE" stays
    // "de_DE" when "de_DE.UTF-8" was loaded. If the retry throws too, id_ is already new while
    // locale_ is still the former one.
    id_ = id;
    boost::locale::generator generator;
    generator.add_messages_path(messagesPath_);
    generator.add_messages_domain(domain_);
    try {
        locale_ = generator.generate(id);
    } catch (const std::exception&) {
        locale_ = generator.generate(id + ".UTF-8");
    }
}

}  // namespace qrn::locale
