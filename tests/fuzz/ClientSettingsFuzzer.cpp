// A transfer's settings file as the client reads it back before it resumes the transfer,
// whatever a broken disk or another local user left in it. The reader may only return settings
// or throw SettingsError; settings it returns must be saved as a file that reads back the same
// (the log folder made absolute, as saving does).
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include <boost/filesystem.hpp>

#include "ClientHome.h"
#include "FuzzSupport.h"

namespace {

bool Same(const qrn::cli::ClientSettings& a, const qrn::cli::ClientSettings& b) {
    return a.host == b.host && a.urlScheme == b.urlScheme && a.caFile == b.caFile &&
           a.geolocationUrl == b.geolocationUrl && a.threads == b.threads &&
           a.publicKeys == b.publicKeys && a.analyticsEventsHost == b.analyticsEventsHost &&
           a.analyticsTransferHost == b.analyticsTransferHost && a.maxNodes == b.maxNodes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using qrn::fuzz::Check;
    static const qrn::cli::ClientHome home(qrn::fuzz::ScratchFolder() + "/client");
    {
        std::ofstream out(home.SettingsFile("t"), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    std::optional<qrn::cli::ClientSettings> read;
    try {
        read = home.LoadSettings("t");
    } catch (const qrn::cli::SettingsError&) {
        return 0;
    }
    Check(read.has_value());
    home.SaveSettings("t", *read);
    const auto again = home.LoadSettings("t");
    Check(again.has_value() && Same(*read, *again));
    const std::string logDir =
        read->logDir.empty()
            ? std::string()
            : boost::filesystem::absolute(read->logDir).lexically_normal().string();
    Check(again->logDir == logDir);
    return 0;
}
