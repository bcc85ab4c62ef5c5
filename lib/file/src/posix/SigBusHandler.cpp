#include "posix/SigBusHandler.h"

#include <cerrno>

namespace qrn::file::posix {

namespace {

void sigbus_handler(int signal, siginfo_t* info, void* context) {
    // Errno is saved because a deferred handler may run and return to the interrupted code.
    const int savedErrno = errno;
    if (globalSigBusHandlerSeed.Succeeded()) {
        if (auto* jump =
                static_cast<sigjmp_buf*>(pthread_getspecific(globalSigBusHandlerSeed.Key()))) {
            siglongjmp(*jump, 1);
        }
    }
    ForwardSigBus(globalSigBusHandlerSeed.Previous(), signal, info, context);
    errno = savedErrno;
}

}  // namespace

void ForwardSigBus(const struct sigaction& previous, int signal, siginfo_t* info, void* context) {
    // SIG_DFL and SIG_IGN are checked before the flags: an action may carry SA_SIGINFO with
    // either, and neither is a function to call.
    const bool fault = info && info->si_code > 0;  // sent by the kernel for a bad access
    if (previous.sa_handler == SIG_DFL || (previous.sa_handler == SIG_IGN && fault)) {
        // A fault cannot be ignored: returning would only fault again, for ever. With the
        // default action back, the signal (blocked while a handler runs) ends the process.
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        sigaction(SIGBUS, &fallback, nullptr);
        raise(signal);
    } else if (previous.sa_handler == SIG_IGN) {
        // Sent by a process and ignored before us: stay ignored.
    } else if (previous.sa_flags & SA_SIGINFO) {
        previous.sa_sigaction(signal, info, context);
    } else {
        previous.sa_handler(signal);
    }
}

SigBusHandlerSeed globalSigBusHandlerSeed;

SigBusHandlerSeed::SigBusHandlerSeed() {
    struct sigaction action {};
    action.sa_sigaction = sigbus_handler;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGBUS, &action, &previous_) != 0) return;
    if (pthread_key_create(&key_, nullptr) != 0) {
        sigaction(SIGBUS, &previous_, nullptr);
        return;
    }
    succeeded_ = true;
}

SigBusHandlerSeed::~SigBusHandlerSeed() {
    if (!succeeded_) return;
    succeeded_ = false;
    sigaction(SIGBUS, &previous_, nullptr);
    pthread_key_delete(key_);
}

SigBusHandler::SigBusHandler() {
    if (!globalSigBusHandlerSeed.Succeeded()) throw std::bad_alloc();
    key_ = globalSigBusHandlerSeed.Key();
}

void SigBusHandler::Arm() {
    outer_ = pthread_getspecific(key_);
    if (pthread_setspecific(key_, &jump_) != 0) throw std::bad_alloc();
}

void SigBusHandler::Disarm() noexcept { pthread_setspecific(key_, outer_); }

}  // namespace qrn::file::posix
