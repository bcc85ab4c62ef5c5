// The updater's property list (its bundle's Info.plist), read as the updater reads it at start:
// the reader, its getters and the list of languages. The copying into the parameters needs
// wxWidgets (UpdaterParamsSource) and only copies strings; the reader is the part that parses.
// The reader may only return a dictionary or nothing; getters never fail.
#include <cstddef>
#include <cstdint>
#include <string>

#include "qrn/updater/UpdaterParams.h"
#include "qrn/updater/posix/PropertyList.h"

#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto list = qrn::updater::posix::PropertyList::Parse(qrn::fuzz::Text(data, size));
    if (!list) return 0;
    for (const char* key : {"CFBundleName", "com.veltranetech.qrn.ManifestHost",
                            "com.veltranetech.qrn.Partners", "n"}) {
        list->GetString(key, "");
        list->GetInt(key, 0);
        list->GetArray(key);
        list->Contains(key);
    }
    qrn::updater::UpdaterParams::ParseList(list->GetString("com.veltranetech.qrn.Languages", ""));
    return 0;
}
