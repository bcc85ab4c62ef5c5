#pragma once

#include <new>
#include <utility>

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>

namespace qrn::file::posix {

// Installs the process's SIGBUS handler and the thread-specific key through which the handler
// finds the jump buffer of the faulting thread. One instance lives from static initialisation to
// exit.
class SigBusHandlerSeed {
public:
    SigBusHandlerSeed();
    ~SigBusHandlerSeed();
    SigBusHandlerSeed(const SigBusHandlerSeed&) = delete;
    SigBusHandlerSeed& operator=(const SigBusHandlerSeed&) = delete;

    bool Succeeded() const { return succeeded_; }
    pthread_key_t Key() const { return key_; }
    const struct sigaction& Previous() const { return previous_; }

private:
    bool succeeded_ = false;
    pthread_key_t key_{};
    struct sigaction previous_ {};
};

extern SigBusHandlerSeed globalSigBusHandlerSeed;

// What the handler does with a SIGBUS outside a guarded access: hands it to the action that was
// installed before (`previous`). Called from the handler only.
void ForwardSigBus(const struct sigaction& previous, int signal, siginfo_t* info, void* context);

// Runs an access to mapped memory so that a bus fault during it (the file shrank or its volume
// went away) becomes an exception on this thread instead of ending the process. Lives on the
// stack of the accessing thread; the function must own no objects with destructors, since a
// fault jumps out of it.
class SigBusHandler {
public:
    // std::bad_alloc when the handler could not be installed.
    SigBusHandler();
    SigBusHandler(const SigBusHandler&) = delete;
    SigBusHandler& operator=(const SigBusHandler&) = delete;

    template <class Result, class E, class F>
    Result Execute(F&& function);
    template <class E, class F>
    void ExecuteVoid(F&& function);

private:
    void Arm();
    void Disarm() noexcept;

    pthread_key_t key_;
    // The thread's previous jump buffer, so that nested handlers restore the outer one.
    void* outer_ = nullptr;
    sigjmp_buf jump_;
};

template <class Result, class E, class F>
Result SigBusHandler::Execute(F&& function) {
    Arm();
    // The signal mask is saved so that a caught fault leaves the thread's mask as it was.
    if (sigsetjmp(jump_, 1) != 0) {
        Disarm();
        throw E();
    }
    try {
        Result result = std::forward<F>(function)();
        Disarm();
        return result;
    } catch (...) {
        Disarm();
        throw;
    }
}

template <class E, class F>
void SigBusHandler::ExecuteVoid(F&& function) {
    Arm();
    if (sigsetjmp(jump_, 1) != 0) {
        Disarm();
        throw E();
    }
    try {
        std::forward<F>(function)();
    } catch (...) {
        Disarm();
        throw;
    }
    Disarm();
}

}  // namespace qrn::file::posix
