// pac_probe URL: fetches URL through the proxy the machine's settings give for it, as the updater
// does, and prints what was chosen. Tests place copies of it where an installed program would be.
#include <iostream>
#include <sstream>

#include "qrn/http/ProxyFactory.h"
#include "qrn/http/RequestFactory.h"
#include "qrn/http/StringstreamWriter.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: pac_probe URL\n";
        return 2;
    }
    const auto proxies = qrn::http::MakeSystemProxyFactory(5000, 5000, 5000, 5000);
    qrn::http::CurlRequestFactory factory(*proxies);
    std::stringstream body;
    qrn::http::StringstreamWriter writer(body);
    const qrn::http::Status status =
        factory.Create(qrn::http::Params(argv[1], writer))->GetResponse();
    std::cout << "proxy=" << status.proxyUrl << "\n"
              << "state=" << static_cast<int>(status.state) << "\n"
              << "bytes=" << body.str().size() << "\n";
    return status.state == qrn::http::State::Succeeded ? 0 : 1;
}
