/*
 * Signals and notifications both become single bytes in one pipe, which Wait reads. The waiter
 * thread takes blocked signals with sigwait and posts their numbers, while Notify posts 0. The
 * destructor sets stopping before it sends SIGTERM to the waiter, so that the thread returns from
 * its loop instead of posting that signal.
 */
#include "SignalPipe.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace qrn::cli {

SignalPipe::SignalPipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    readFd = fds[0];
    writeFd = fds[1];
    // A full pipe already holds a wake-up: never block a notifying thread.
    fcntl(writeFd, F_SETFL, fcntl(writeFd, F_GETFL) | O_NONBLOCK);

    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // A closed terminal suspends as Ctrl-C does, instead of ending the process at once.
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, &oldMask);
    waiter = std::thread([this] {
        for (;;) {
            int signal = 0;
            if (sigwait(&signals, &signal) != 0) continue;
            if (stopping.load()) return;
            Post(static_cast<unsigned char>(signal));
        }
    });
}

SignalPipe::~SignalPipe() {
    stopping.store(true);
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    // Closed only after the join, because the waiter can write to the pipe until then.
    close(readFd);
    close(writeFd);
}

void SignalPipe::Post(unsigned char byte) {
    // The result is dropped because a full pipe still holds bytes that will wake Wait.
    [[maybe_unused]] ssize_t written = write(writeFd, &byte, 1);
}

void SignalPipe::Notify() { Post(0); }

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
        // A read of 0 bytes means end of file and sets no errno, so EPIPE is reported.
        throw std::system_error(got < 0 ? errno : EPIPE, std::generic_category(), "read");
    }
}

}  // namespace qrn::cli
