/*
 * Runs nginx on a free loopback port, with a configuration written to a temp folder around the
 * caller's server directives. The constructor returns once the port accepts connections, nginx has
 * ended or 500 polls have passed, so Running has to be asked whether the server is usable.
 */
#include "qrn/testing/Nginx.h"

#include <chrono>
#include <sstream>
#include <thread>

#include <signal.h>
#include <sys/stat.h>

#include "qrn/testing/Ports.h"

namespace qrn::testing {

bool Nginx::Installed() {
    struct stat info;
    return ::stat(kPath, &info) == 0;
}

Nginx::Nginx(const std::string& root, const std::string& serverConfig)
    : Nginx(root, serverConfig, Tls{}) {}

Nginx::Nginx(const std::string& root, const std::string& serverConfig, const Tls& tls)
    : https_(!tls.certificateFile.empty()) {
    port_ = FreePort();
    const std::string& d = dir_.Path();
    std::ostringstream conf;
    // With daemon and master process off, nginx stays the single process started here, so Exited
    // and Signal act on the server itself.
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << d
         << "/nginx.pid;\nerror_log " << d << "/error.log;\n"
         << "events { worker_connections 256; }\n"
         << "http {\n  access_log off;\n  client_body_temp_path " << d
         << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
         << "  server {\n    listen 127.0.0.1:" << port_ << (https_ ? " ssl" : "") << ";\n"
         << "    root " << root << ";\n";
    if (https_) {
        conf << "    ssl_certificate " << tls.certificateFile << ";\n    ssl_certificate_key "
             << tls.keyFile << ";\n";
    }
    // The caller's text lands inside the server block and may hold only directives allowed there.
    conf << serverConfig << "  }\n}\n";
    dir_.Write("nginx.conf", conf.str());
    // Its own messages go to the error log.
    process_ = std::make_unique<ChildProcess>(
        kPath, std::vector<std::string>{"-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"},
        std::map<std::string, std::string>{}, ChildOutput::ToFiles("/dev/null", "/dev/null"));
    // Wait until it listens (or has ended).
    for (int i = 0; i < 500 && !Accepts(port_); ++i) {
        if (process_->Exited()) {
            // Without a process, Running returns false and the destructor has nothing to stop.
            process_.reset();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Nginx::~Nginx() {
    if (!process_) return;
    // SIGTERM is nginx's fast shutdown. Waiting for the exit here means the server is gone before
    // dir_ is destroyed.
    process_->Signal(SIGTERM);
    process_->Wait();
}

bool Nginx::Running() const { return process_ && Accepts(port_); }

std::string Nginx::Host() const { return "127.0.0.1:" + std::to_string(port_); }

std::string Nginx::Url(const std::string& path) const {
    return (https_ ? "https://" : "http://") + Host() + path;
}

}  // namespace qrn::testing
