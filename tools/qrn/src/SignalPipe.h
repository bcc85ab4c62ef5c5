#pragma once

#include <atomic>
#include <thread>

#include <pthread.h>
#include <signal.h>

namespace qrn::cli {

// Turns SIGINT, SIGTERM and SIGHUP into bytes on a pipe, so that the main thread handles them
// outside any signal handler, and lets other threads wake the same waiter. The signals are blocked
// in the constructing thread, and so in every thread it starts afterwards; one thread of the
// object's own takes them with sigwait. Construct it before any other thread starts, one at a
// time per process. Notify is thread-safe; Wait is for one thread.
class SignalPipe {
public:
    SignalPipe();
    // Stops the waiting thread and unblocks the signals again.
    ~SignalPipe();
    SignalPipe(const SignalPipe&) = delete;
    SignalPipe& operator=(const SignalPipe&) = delete;

    // Wakes Wait with 0.
    void Notify();
    // Blocks until a signal arrives (returns its number), Notify is called (returns 0) or
    // `timeoutMillis` pass (returns -1; a negative timeout waits without limit).
    int Wait(int timeoutMillis = -1);

private:
    void Post(unsigned char byte);

    int readFd = -1;
    int writeFd = -1;
    sigset_t signals{};
    sigset_t oldMask{};
    std::atomic<bool> stopping{false};
    std::thread waiter;
};

}  // namespace qrn::cli
