#include "qrn/events/TransferStatusSignal.h"

#include <map>
#include <mutex>

namespace qrn {

namespace {

struct Listeners {
    std::mutex mutex;  // held while listeners run, so that Forget waits for them
    TransferStatusSignal::Token next = 0;
    std::map<TransferStatusSignal::Token, TransferStatusSignal::Listener> listeners;
};

Listeners& TheListeners() {
    static Listeners listeners;
    return listeners;
}

}  // namespace

TransferStatusSignal::Token TransferStatusSignal::Listen(Listener listener) {
    Listeners& all = TheListeners();
    std::lock_guard lock(all.mutex);
    const Token token = ++all.next;
    all.listeners.emplace(token, std::move(listener));
    return token;
}

void TransferStatusSignal::Forget(Token token) {
    Listeners& all = TheListeners();
    std::lock_guard lock(all.mutex);
    all.listeners.erase(token);
}

void TransferStatusSignal::Raise() {
    Listeners& all = TheListeners();
    std::lock_guard lock(all.mutex);
    for (const auto& [token, listener] : all.listeners) {
        try {
            listener();
        } catch (...) {
            // A listener that fails misses this change; the transfer goes on.
        }
    }
}

}  // namespace qrn
