#include "ConnectionSockets.h"

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qrn::http {

namespace {

// The peer as libcurl reports a connection's primary address: the numeric address and port.
bool PeerOf(const curl_sockaddr& address, std::string& ip, long& port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.family == AF_INET && address.addrlen >= sizeof(sockaddr_in)) {
        sockaddr_in peer{};
        std::memcpy(&peer, &address.addr, sizeof(peer));
        if (!inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text))) return false;
        port = ntohs(peer.sin_port);
    } else if (address.family == AF_INET6 && address.addrlen >= sizeof(sockaddr_in6)) {
        sockaddr_in6 peer{};
        std::memcpy(&peer, &address.addr, sizeof(peer));
        if (!inet_ntop(AF_INET6, &peer.sin6_addr, text, sizeof(text))) return false;
        port = ntohs(peer.sin6_port);
    } else {
        return false;
    }
    ip = text;
    return true;
}

}  // namespace

void ConnectionSockets::Install(CURL* handle) {
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &ConnectionSockets::Open);
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, &ConnectionSockets::Close);
    curl_easy_setopt(handle, CURLOPT_CLOSESOCKETDATA, this);
}

void ConnectionSockets::AcknowledgeNow(const char* ip, long port) const {
    if (!ip) return;
    for (const Socket& entry : sockets_) {
        if (entry.port == port && entry.ip == ip) {
            // Sends what is pending and leaves the delayed mode until the connection turns
            // interactive again; best effort.
            const int on = 1;
            setsockopt(entry.fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof(on));
            return;
        }
    }
}

curl_socket_t ConnectionSockets::Open(void* self, curlsocktype, curl_sockaddr* address) {
    // Never inherited by a program started later.
    const curl_socket_t fd =
        socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd == CURL_SOCKET_BAD) return CURL_SOCKET_BAD;
    Socket entry{fd, {}, 0};
    // A peer that cannot be told apart is still tracked, to be closed like any other.
    PeerOf(*address, entry.ip, entry.port);
    try {
        static_cast<ConnectionSockets*>(self)->sockets_.push_back(std::move(entry));
    } catch (...) {
        close(fd);
        return CURL_SOCKET_BAD;
    }
    return fd;
}

int ConnectionSockets::Close(void* self, curl_socket_t fd) {
    auto& sockets = static_cast<ConnectionSockets*>(self)->sockets_;
    sockets.erase(std::remove_if(sockets.begin(), sockets.end(),
                                 [fd](const Socket& entry) { return entry.fd == fd; }),
                  sockets.end());
    return close(fd);
}

}  // namespace qrn::http
