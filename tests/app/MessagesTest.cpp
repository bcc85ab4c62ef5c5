/*
 * Checks the updater's texts in two passes: first the English wording for each listed transfer
 * error, then whether the German, French and Swedish catalogs in the updater bundle cover those
 * texts. The messages object supplies both the source texts and the catalog domain, so a text
 * reworded without its catalog entry fails the second test. That test reads the catalogs inside
 * the QRN_UPDATER_BUNDLE folder.
 */
#include "qrn/common/BoostLocale.h"
#include "qrn/updater/lumivo/LumivoUpdaterMessages.h"

#include <gtest/gtest.h>

namespace qrn::updater {
namespace {

TEST(MessagesTest, ErrorTextsByTransferError) {
    const lumivo::LumivoUpdaterMessages messages;
    const std::string host = lumivo::LumivoUpdaterMessages::kSupportHost;
    const std::string unexpected =
        "An unexpected error occurred. For more information please visit " + host;
    const std::string writing =
        "Trouble writing to storage. Make sure the user account has sufficient permissions and "
        "please try again.";
    struct Case {
        TransferError error;
        std::string text;
    };
    const std::vector<Case> cases = {
        {TransferError::ConnectionFailed,
         "Internet connection not established. Check the Internet connection and please try "
         "again."},
        {TransferError::OutOfMemory, "Out of memory. Free up some memory and try again."},
        {TransferError::InsufficientSpace,
         "Not enough storage. Free some space and please try again."},
        {TransferError::FileAccess, writing},
        {TransferError::WriteFailed, writing},
        {TransferError::Geofenced,
         "This download is not available in your location. Please "
         "visit " +
             host + " for more information."},
        {TransferError::None, unexpected},
        {TransferError::PackageUnavailable, unexpected},
        {TransferError::SizeMismatch, unexpected},
        {TransferError::Internal, unexpected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.error));
        EXPECT_EQ(messages.FromTransferError(c.error), c.text);
    }
    EXPECT_EQ(messages.Domain(), "lumivo-updater");
    // {1} is still a placeholder here; a name is filled in on translation, as the German title
    // check does with "Spiel".
    EXPECT_EQ(messages.LaunchErrorFormat(),
              "Lumivo Update ({1}) could not be launched. Please visit " + host +
                  " for further assistance.");
}

// Every text of the edition has a translation in every shipped catalog.
TEST(MessagesTest, ShippedCatalogsTranslateEveryText) {
    const lumivo::LumivoUpdaterMessages messages;
    // The title is the brand name and reads the same in every language.
    std::vector<std::string> texts = {messages.ErrorTitleFormat(), messages.LaunchFormat(),
                                      messages.LaunchErrorFormat(), "Calculating time remaining"};
    // Casts plain numbers to the enum, so an error numbered above 10 goes unchecked unless this
    // bound is raised too.
    for (int e = 0; e <= 10; ++e) {
        texts.push_back(messages.FromTransferError(static_cast<TransferError>(e)));
    }
    for (const char* lang : {"de_DE", "fr_FR", "sv_SE"}) {
        SCOPED_TRACE(lang);
        locale::FileBoostLocale locale(messages.Domain(),
                                       QRN_UPDATER_BUNDLE "/Contents/Resources/locales/mo", lang);
        for (const auto& text : texts) {
            // A lookup without an entry gives back the source text, so equality means a missing
            // translation.
            EXPECT_NE(locale.Translate(text), text);
        }
        // The values lie around the minute and hour marks: 3540 s is 59 minutes, 7140 s is 119
        // minutes.
        for (int seconds : {1, 30, 60, 120, 3540, 3600, 3700, 7140, 7200, 9000}) {
            EXPECT_EQ(locale.FormatSecondsRemaining(seconds).find("remaining"), std::string::npos);
        }
    }
    locale::FileBoostLocale german(messages.Domain(),
                                   QRN_UPDATER_BUNDLE "/Contents/Resources/locales/mo", "de_DE");
    EXPECT_EQ(german.TranslateFormat(messages.ErrorTitleFormat(), "Spiel"),
              "Lumivo Update (Spiel) \xE2\x80\x93 Fehler");
    // 125 s is 2 minutes and 5 seconds, and the begun minute counts as a whole one.
    EXPECT_EQ(german.FormatSecondsRemaining(125), "Noch 3 Minuten");
}

}  // namespace
}  // namespace qrn::updater
