/*
 * Runs the locale classes against a real gettext catalog and against the process environment. The
 * fixture compiles a German catalog into a temporary directory before each of its tests, and Make
 * builds a locale on top of it. Translation, remaining time, number and size texts are then
 * compared with exact strings. The last test needs no catalog: it sets the language variables
 * itself and restores them at the end.
 */
#include <cstdlib>

#include "qrn/testing/TempDir.h"

#include <gtest/gtest.h>

#include "posix/FileBoostLocaleImpl.h"

namespace qrn::locale {
namespace {

// A real compiled catalog: German texts for a few identifiers.
class LocaleTest : public ::testing::Test {
protected:
    // Needs the msgfmt tool on the PATH. The first entry, with the empty msgid, is the catalog
    // header; its charset tells readers how the texts are encoded.
    void SetUp() override {
        const std::string po = dir_.Write("de.po", R"(msgid ""
msgstr ""
"Content-Type: text/plain; charset=UTF-8\n"

msgid "Calculating time remaining"
msgstr "Verbleibende Zeit wird berechnet"

msgid "{1} minutes remaining"
msgstr "Noch {1} Minuten"

msgid "{1} seconds remaining"
msgstr "Noch {1} Sekunden"

msgid "Error in {1}"
msgstr "Fehler in {1}"

msgid "the updater"
msgstr "dem Aktualisierer"
)");
        // Gettext looks for a catalog under language/LC_MESSAGES/domain.mo, so the path has to
        // match the domain and directory given in Make.
        const std::string mo = dir_ / "mo/de/LC_MESSAGES/test-domain.mo";
        // msgfmt does not create directories; writing a placeholder file first brings the target
        // folder into being.
        dir_.Write("mo/de/LC_MESSAGES/.keep", "");
        const std::string command = "msgfmt -o '" + mo + "' '" + po + "'";
        // A fatal failure in SetUp keeps the test body from running without a catalog.
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    FileBoostLocale Make(const std::string& id) {
        return FileBoostLocale("test-domain", dir_ / "mo", id);
    }

    testing::TempDir dir_;
};

TEST_F(LocaleTest, TranslatesThroughTheCatalogAndKeepsUnknownTexts) {
    FileBoostLocale german = Make("de_DE.UTF-8");
    EXPECT_EQ(german.Id(), "de_DE.UTF-8");
    EXPECT_EQ(german.Translate("Calculating time remaining"), "Verbleibende Zeit wird berechnet");
    EXPECT_EQ(german.Translate("No translation here"), "No translation here");
    // TranslateFormat looks up the argument as well as the pattern, while TranslateFormatOnly
    // inserts the argument as given.
    EXPECT_EQ(german.TranslateFormat("Error in {1}", "the updater"), "Fehler in dem Aktualisierer");
    EXPECT_EQ(german.TranslateFormatOnly("Error in {1}", "the updater"), "Fehler in the updater");

    german.SetLocale("en_US.UTF-8");
    // There is no English catalog, so after the switch the identifier itself comes back.
    EXPECT_EQ(german.Translate("Calculating time remaining"), "Calculating time remaining");
}

TEST_F(LocaleTest, SecondsRemainingPickTheMessageByTable) {
    FileBoostLocale english = Make("en_US.UTF-8");
    struct Case {
        int seconds;
        std::string text;
    };
    // Only -1 means unknown; another negative such as -7 counts as 0 seconds. The long rows add a
    // minute and drop the leftover seconds: 3700 + 60 = 3760 s is 1 hour, 2 minutes and 40 s. That
    // is why 3540 already reads 1 hour, while exactly 60 still reads 1 minute.
    const std::vector<Case> cases = {
        {-1, "Calculating time remaining"},
        {-7, "0 seconds remaining"},
        {0, "0 seconds remaining"},
        {1, "1 second remaining"},
        {59, "59 seconds remaining"},
        {60, "1 minute remaining"},
        {61, "2 minutes remaining"},
        {3540, "1 hour remaining"},
        {3600, "1 hour, 1 minute remaining"},
        {3700, "1 hour, 2 minutes remaining"},
        {7080, "1 hour, 59 minutes remaining"},
        {7140, "2 hours remaining"},
        {7200, "2 hours, 1 minute remaining"},
        {9000, "2 hours, 31 minutes remaining"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(english.FormatSecondsRemaining(c.seconds), c.text);
    }
    // The largest estimate (a clamped one): 2147483707 seconds once the minute is added.
    const std::string longest = english.FormatSecondsRemaining(2147483647);
    // 2147483707 s is 596523 hours and 907 s, and 907 s holds 15 full minutes. Only the tail and
    // the first three digits are checked, so the way the hours are grouped stays open.
    EXPECT_NE(longest.find("hours, 15 minutes remaining"), std::string::npos) << longest;
    EXPECT_EQ(longest.rfind("596", 0), 0u) << longest;
    FileBoostLocale german = Make("de");  // generated as given, no retry needed
    EXPECT_EQ(german.FormatSecondsRemaining(61), "Noch 2 Minuten");
    EXPECT_EQ(german.FormatSecondsRemaining(59), "Noch 59 Sekunden");
    EXPECT_EQ(german.FormatSecondsRemaining(-1), "Verbleibende Zeit wird berechnet");
}

TEST_F(LocaleTest, NumbersSizesAndPlaceholders) {
    FileBoostLocale locale = Make("de_DE.UTF-8");  // number formats stay classic in any language
    EXPECT_EQ(locale.FormatDouble(1.5, 0), "2");
    // 2.25 is exact in binary, so this is a true tie and it goes to the even digit; rounding
    // halves up would give 2.3.
    EXPECT_EQ(locale.FormatDouble(2.25, 1), "2.2");
    EXPECT_EQ(locale.FormatPercentage(0.256, 1), "25.6%");
    struct Case {
        unsigned long long bytes;
        std::string text;
    };
    // The unit is picked from the byte count before rounding. 1048575 is one byte short of 1 MB,
    // so it stays in KB and rounds up to 1024 KB.
    for (const Case& c : std::vector<Case>{{0, "0 KB"},
                                           {1536, "2 KB"},
                                           {1048575, "1024 KB"},
                                           {1048576, "1.00 MB"},
                                           {5242880, "5.00 MB"},
                                           {1073741823, "1024.00 MB"},
                                           {1073741824, "1.00 GB"}}) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(locale.FormatByteDisplay(c.bytes), c.text);
    }
    EXPECT_EQ(locale.TranslateFormatOnly("{1} and {1}", "x"), "x and x");
    EXPECT_EQ(locale.TranslateFormatOnly("no placeholder", "x"), "no placeholder");
    // The second replacement runs over the whole result, including the first argument.
    EXPECT_EQ(locale.TranslateFormatOnly("{1}/{2}", "a{2}", "b"), "ab/b");
}

TEST(SystemLocaleTest, PreferredLanguageFromTheEnvironment) {
    struct Case {
        const char* language;
        const char* all;
        const char* lang;
        std::string expected;
    };
    // LANGUAGE wins with its first entry, then LC_ALL, then LANG. The character set is replaced by
    // UTF-8, and C or POSIX yields no language.
    const std::vector<Case> cases = {
        {"de:fr", nullptr, "sv_SE.UTF-8", "de.UTF-8"},
        {nullptr, "fr_FR.ISO-8859-1", "sv_SE.UTF-8", "fr_FR.UTF-8"},
        {nullptr, nullptr, "de_DE.UTF-8", "de_DE.UTF-8"},
        {nullptr, "C", "POSIX", ""},
        {"", nullptr, nullptr, ""},
    };
    const char* names[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
    std::vector<std::optional<std::string>> saved;
    for (const char* name : names) {
        const char* v = std::getenv(name);
        // Copied into a string, since the later setenv calls may invalidate the pointer.
        saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
    posix::FileBoostLocaleImpl locale("none", "/nonexistent", "en_US.UTF-8");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // Same order as names. LC_MESSAGES is unset in each case, so a value from the caller's
        // environment cannot decide the result.
        const char* values[] = {c.language, c.all, nullptr, c.lang};
        for (int i = 0; i < 4; ++i) {
            values[i] ? setenv(names[i], values[i], 1) : unsetenv(names[i]);
        }
        // A non-fatal check, so a mismatch still reaches the loop that restores the variables.
        EXPECT_EQ(locale.GetSystemLocale(), c.expected);
    }
    for (int i = 0; i < 4; ++i) {
        saved[i] ? setenv(names[i], saved[i]->c_str(), 1) : unsetenv(names[i]);
    }
}

}  // namespace
}  // namespace qrn::locale
