#pragma once

#include <signal.h>

namespace qrn::cli {

// Turns SIGINT and SIGTERM into bytes on a pipe, so that the main thread handles them outside
// the signal handler, and lets other threads wake the same waiter. One instance at a time per
// process; the handlers are installed for its lifetime. Notify is thread-safe and Wait is for
// one thread.
class SignalPipe {
public:
    SignalPipe();
    // Restores the previous handlers.
    ~SignalPipe();
    SignalPipe(const SignalPipe&) = delete;
    SignalPipe& operator=(const SignalPipe&) = delete;

    // Wakes Wait with 0.
    void Notify();
    // Blocks until a signal arrives (returns its number), Notify is called (returns 0) or
    // `timeoutMillis` pass (returns -1; a negative timeout waits without limit).
    int Wait(int timeoutMillis = -1);

private:
    int readFd = -1;
    int writeFd = -1;
    struct sigaction oldInt {};
    struct sigaction oldTerm {};
};

}  // namespace qrn::cli
