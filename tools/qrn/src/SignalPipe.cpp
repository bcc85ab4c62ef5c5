#include "SignalPipe.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace qrn::cli {
namespace {

// The write end the handler uses; -1 while no pipe exists.
std::atomic<int> handlerFd{-1};

void OnSignal(int signal) {
    const int savedErrno = errno;
    const int fd = handlerFd.load();
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(signal);
        // A full pipe already holds a wake-up; losing this byte loses nothing.
        [[maybe_unused]] ssize_t written = write(fd, &byte, 1);
    }
    errno = savedErrno;
}

}  // namespace

SignalPipe::SignalPipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    readFd = fds[0];
    writeFd = fds[1];
    // Never block in the handler or in a notifying thread.
    fcntl(writeFd, F_SETFL, fcntl(writeFd, F_GETFL) | O_NONBLOCK);
    handlerFd.store(writeFd);

    struct sigaction action {};
    action.sa_handler = &OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &oldInt);
    sigaction(SIGTERM, &action, &oldTerm);
}

SignalPipe::~SignalPipe() {
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
    handlerFd.store(-1);
    close(readFd);
    close(writeFd);
}

void SignalPipe::Notify() {
    const unsigned char byte = 0;
    [[maybe_unused]] ssize_t written = write(writeFd, &byte, 1);
}

int SignalPipe::Wait(int timeoutMillis) {
    if (timeoutMillis >= 0) {
        pollfd ready{readFd, POLLIN, 0};
        int count;
        while ((count = poll(&ready, 1, timeoutMillis)) < 0 && errno == EINTR) {
        }
        if (count == 0) return -1;
    }
    unsigned char byte = 0;
    for (;;) {
        const ssize_t got = read(readFd, &byte, 1);
        if (got == 1) {
            return byte;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        throw std::system_error(got < 0 ? errno : EPIPE, std::generic_category(), "read");
    }
}

}  // namespace qrn::cli
