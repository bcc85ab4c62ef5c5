#include <wx/app.h>

#include "qrn/updater/lumivo/LumivoUpdaterApplication.h"

// The toolkit's entry creates the one application object of the edition.
wxIMPLEMENT_APP(qrn::updater::lumivo::posix::LumivoUpdaterApplication);
