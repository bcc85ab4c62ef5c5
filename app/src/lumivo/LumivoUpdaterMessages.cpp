/*
 * Supplies the edition's texts: one for a transfer error, the rest as formats for titles and
 * launching. The returned English text is itself the catalog's identifier, so changing a word
 * here, or kSupportHost, also changes the key that a translation is found by.
 */
#include "qrn/updater/lumivo/LumivoUpdaterMessages.h"

namespace qrn::updater::lumivo {

std::string LumivoUpdaterMessages::Domain() const { return "lumivo-updater"; }

std::string LumivoUpdaterMessages::FromTransferError(TransferError error) const {
    const std::string host = kSupportHost;
    // Errors with the same remedy share a text. The default takes every value not listed, so an
    // error added to TransferError gets the general message until it has a case here.
    switch (error) {
        case TransferError::ConnectionFailed:
        // Most often a network that intercepts secure connections (a sign-in page).
        case TransferError::SecureConnectionFailed:
            return "Internet connection not established. Check the Internet connection and "
                   "please try again.";
        case TransferError::OutOfMemory:
            return "Out of memory. Free up some memory and try again.";
        case TransferError::InsufficientSpace:
            return "Not enough storage. Free some space and please try again.";
        case TransferError::FileAccess:
        case TransferError::WriteFailed:
            return "Trouble writing to storage. Make sure the user account has sufficient "
                   "permissions and please try again.";
        case TransferError::Geofenced:
            return "This download is not available in your location. Please visit " + host +
                   " for more information.";
        default:
            return "An unexpected error occurred. For more information please visit " + host;
    }
}

std::string LumivoUpdaterMessages::TitleFormat() const { return "Lumivo Update ({1})"; }

std::string LumivoUpdaterMessages::ErrorTitleFormat() const { return "Lumivo Update ({1}) Error"; }

std::string LumivoUpdaterMessages::LaunchFormat() const { return "Launching Lumivo Update ({1})"; }

std::string LumivoUpdaterMessages::LaunchErrorFormat() const {
    // The std::string is needed because a literal and a char pointer cannot be added.
    return std::string("Lumivo Update ({1}) could not be launched. Please visit ") + kSupportHost +
           " for further assistance.";
}

}  // namespace qrn::updater::lumivo
