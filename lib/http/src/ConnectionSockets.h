#pragma once

#include <string>
#include <vector>

#include <curl/curl.h>

namespace qrn::http {

// The sockets of one easy handle's connections, opened and closed through libcurl's socket
// callbacks, so that the one a transfer runs on can be found by its peer. Touched only inside
// libcurl calls on the handle, which run one at a time.
class ConnectionSockets {
public:
    ConnectionSockets() = default;
    ConnectionSockets(const ConnectionSockets&) = delete;
    ConnectionSockets& operator=(const ConnectionSockets&) = delete;

    // Routes the handle's socket opening and closing through this object; again after every
    // curl_easy_reset. Connections keep the close callback they were opened with, so this
    // object must outlive the handle.
    void Install(CURL* handle);

    // Asks the socket connected to ip:port for the acknowledgement it holds back, at once.
    // Without it a server that waits for that acknowledgement before it sends the rest of a
    // response waits for the receiver's delayed-acknowledgement timer (40 ms on Linux).
    void AcknowledgeNow(const char* ip, long port) const;

private:
    struct Socket {
        curl_socket_t fd;
        std::string ip;
        long port;
    };

    static curl_socket_t Open(void* self, curlsocktype purpose, curl_sockaddr* address);
    static int Close(void* self, curl_socket_t fd);

    std::vector<Socket> sockets_;
};

}  // namespace qrn::http
