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
    const struct sigaction& previous = globalSigBusHandlerSeed.Previous();
    if (previous.sa_flags & SA_SIGINFO) {
        if (previous.sa_sigaction) previous.sa_sigaction(signal, info, context);
    } else if (previous.sa_handler == SIG_IGN) {
        // Ignored before us: stay ignored.
    } else if (previous.sa_handler == SIG_DFL) {
        // The signal is blocked while we run; it is delivered again with the default action
        // once this handler returns to the faulting instruction.
        sigaction(SIGBUS, &previous, nullptr);
        raise(signal);
    } else {
        previous.sa_handler(signal);
    }
    errno = savedErrno;
}

}  // namespace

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
