// The proxy settings of the environment (http_proxy, https_proxy, ftp_proxy, all_proxy,
// no_proxy, auto_proxy, in either case), from "NAME=value" lines of the input. The reader may not
// fail; the proxy URLs it gives must be absolute URLs (ProxyChecks.h).
#include <cstddef>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>

#include "ProxyChecks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qrn::http::posix;
    std::map<std::string, std::string> variables;
    std::istringstream in(qrn::fuzz::Text(data, size));
    for (std::string line; std::getline(in, line);) {
        const auto equals = line.find('=');
        if (equals != std::string::npos) {
            variables[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    const auto settings = ProxySettingsFromEnvironment([&](const char* name) -> const char* {
        const auto found = variables.find(name);
        return found == variables.end() ? nullptr : found->second.c_str();
    });
    if (settings) qrn::fuzz::CheckSettings(*settings);
    return 0;
}
