// What the proxy auto-configuration helper (qrn-pac-eval) prints back to the library, which a
// hostile script or desktop setting chooses: the result of FindProxyForURL ("PROXY h:p; DIRECT")
// and, in its --gnome mode, the desktop's proxy settings as "key=value" lines. The input is read
// as both. Neither reader may fail; the proxy URLs they give must be absolute URLs (ProxyChecks.h).
#include <cstddef>
#include <cstdint>

#include "ProxyChecks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qrn::http::posix;
    const std::string text = qrn::fuzz::Text(data, size);
    qrn::fuzz::CheckProxyUrl(ProxyParser::GetProxyUrlFromPacResult(text));
    if (const auto settings = ProxySettingsFromDesktop(text)) qrn::fuzz::CheckSettings(*settings);
    return 0;
}
