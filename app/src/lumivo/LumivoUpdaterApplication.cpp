/*
 * Hands the base application the edition's bundle name and its data folder.
 */
#include "qrn/updater/lumivo/LumivoUpdaterApplication.h"

namespace qrn::updater::lumivo::posix {

LumivoUpdaterApplication::LumivoUpdaterApplication()
    : UpdaterApplication("Lumivo Update.app", "Marrick/Lumivo Update/ZRV") {}

}  // namespace qrn::updater::lumivo::posix
