/*
 * Caches scripts and their per-origin answers, with one caller computing a value while the others
 * wait. Lookup resolves the answer's slot, and its compute step resolves the script's slot in
 * turn, so both go through the same Resolve logic. The mutex is held while slots are examined or
 * changed and released while fetching or evaluating.
 */
#include "posix/PacCache.h"

#include <algorithm>

namespace qrn::http::posix {

PacCache::PacCache(Clock clock) : clock_(std::move(clock)) {}

PacCache& PacCache::Instance() {
    // Never destroyed: lookups may still run on other threads while the process exits.
    static PacCache* const cache = new PacCache();
    return *cache;
}

std::optional<std::string> PacCache::Resolve(
    std::unique_lock<std::mutex>& lock, const Find& find,
    const std::function<std::optional<std::string>()>& compute,
    std::chrono::steady_clock::duration lifetime, const Deadline& deadline) {
    while (true) {
        // Looked up afresh on each pass, because trimming may have erased an idle slot while this
        // caller waited.
        Slot& slot = find();
        if (slot.known && clock_() < slot.expires) return slot.value;
        if (!slot.busy) break;
        // Another caller works it out: its outcome serves this one too.
        if (!deadline) {
            done_.wait(lock);
        } else if (done_.wait_until(lock, *deadline) == std::cv_status::timeout) {
            const Slot& again = find();
            if (again.known && clock_() < again.expires) return again.value;
            return std::nullopt;
        }
    }
    // Marked before unlocking, so later callers wait, and the trimming functions leave the slot in
    // place until the result is stored.
    find().busy = true;
    std::optional<std::string> value;
    lock.unlock();
    try {
        value = compute();
    } catch (...) {
        // An exception counts as a failure. Letting it escape would leave the slot busy and its
        // waiters stuck.
        value.reset();
    }
    lock.lock();
    Slot& slot = find();
    slot.busy = false;
    slot.known = true;
    slot.value = value;
    // Failures are stored too, with the shorter retry delay as their lifetime.
    slot.expires = clock_() + (value ? lifetime : kPacFailureRetryDelay);
    ++slot.generation;
    done_.notify_all();
    return value;
}

std::optional<std::string> PacCache::Lookup(const std::string& source, const std::string& origin,
                                            const Fetch& fetch, const Evaluate& evaluate,
                                            const Deadline& deadline) {
    std::unique_lock lock(mutex_);
    const auto answer = [&]() -> Slot& { return scripts_[source].answers[origin]; };
    const auto compute = [&]() -> std::optional<std::string> {
        // Resolve has released the outer lock before calling this, so locking the same mutex again
        // does not deadlock.
        std::unique_lock inner(mutex_);
        const std::optional<std::string> text = Resolve(
            inner, [&]() -> Slot& { return scripts_[source].text; },
            [&] { return fetch(deadline); }, kPacScriptLifetime, deadline);
        // Answers of an earlier text are not to be trusted.
        Script& script = scripts_[source];
        if (script.answersOf != script.text.generation) {
            // Busy answers stay, among them the one this call is computing, since their callers
            // will still store into them.
            std::erase_if(script.answers, [](const auto& entry) { return !entry.second.busy; });
            script.answersOf = script.text.generation;
        }
        if (!text) return std::nullopt;
        inner.unlock();
        return evaluate(*text, deadline);
    };
    std::optional<std::string> value = Resolve(lock, answer, compute, kPacResultLifetime, deadline);
    Trim(scripts_[source].answers);
    TrimScripts();
    return value;
}

void PacCache::Trim(std::unordered_map<std::string, Slot>& answers) {
    if (answers.size() <= kPacMaxOrigins) return;
    const auto now = clock_();
    std::erase_if(answers, [&](const auto& entry) {
        return !entry.second.busy && entry.second.known && entry.second.expires <= now;
    });
    if (answers.size() <= kPacMaxOrigins) return;
    std::erase_if(answers, [](const auto& entry) { return !entry.second.busy; });
}

void PacCache::TrimScripts() {
    if (scripts_.size() <= kPacMaxScripts) return;
    // Drops every idle script, fresh or not, once there are more than 64.
    std::erase_if(scripts_, [](const auto& entry) {
        const Script& script = entry.second;
        return !script.text.busy && std::none_of(script.answers.begin(), script.answers.end(),
                                                 [](const auto& a) { return a.second.busy; });
    });
}

}  // namespace qrn::http::posix
