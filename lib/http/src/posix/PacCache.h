#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "posix/PacHelper.h"

namespace qrn::http::posix {

// How long a fetched proxy auto-configuration script is used before it is fetched again.
inline constexpr std::chrono::minutes kPacScriptLifetime{5};
// How long the answer of a script for one origin (scheme, host, port) is used.
inline constexpr std::chrono::minutes kPacResultLifetime{5};
// After a failed fetch or evaluation, lookups connect directly for this long before trying
// again, so that an unreachable script server costs one time limit, not one per request.
inline constexpr std::chrono::seconds kPacFailureRetryDelay{30};
// Origins remembered per script; beyond it the expired answers go, and if that is not enough,
// every answer nobody is working out.
inline constexpr std::size_t kPacMaxOrigins = 1024;
// Scripts remembered at once.
inline constexpr std::size_t kPacMaxScripts = 64;

// Scripts and their answers per origin, shared by every lookup of the process. Only one caller
// at a time fetches a script or evaluates it for an origin; the others wait for its outcome (or
// their own deadline). Nothing runs under the cache's lock. Thread-safe.
class PacCache {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // The script, nullopt when it cannot be had.
    using Fetch = std::function<std::optional<std::string>(const Deadline&)>;
    // The script's answer for the origin, nullopt on error or time-out.
    using Evaluate =
        std::function<std::optional<std::string>(const std::string& script, const Deadline&)>;

    explicit PacCache(Clock clock = &std::chrono::steady_clock::now);
    PacCache(const PacCache&) = delete;
    PacCache& operator=(const PacCache&) = delete;

    // The cache of the process.
    static PacCache& Instance();

    // The answer of the script named `source` (its URL) for `origin`; nullopt for a failure,
    // which callers take as a direct connection.
    std::optional<std::string> Lookup(const std::string& source, const std::string& origin,
                                      const Fetch& fetch, const Evaluate& evaluate,
                                      const Deadline& deadline);

private:
    // One value with its expiry, or the caller that is working it out now.
    struct Slot {
        bool known = false;
        std::optional<std::string> value;
        std::chrono::steady_clock::time_point expires;
        bool busy = false;
        // Counts the values stored.
        std::uint64_t generation = 0;
    };
    struct Script {
        Slot text;
        std::unordered_map<std::string, Slot> answers;
        // The generation of the text the answers come from.
        std::uint64_t answersOf = 0;
    };
    using Find = std::function<Slot&()>;

    // The slot's value, worked out by `compute` unless known and fresh or being worked out by
    // another caller, whom it then waits for. nullopt also when the deadline passed waiting.
    std::optional<std::string> Resolve(std::unique_lock<std::mutex>& lock, const Find& find,
                                       const std::function<std::optional<std::string>()>& compute,
                                       std::chrono::steady_clock::duration lifetime,
                                       const Deadline& deadline);
    // Called with mutex_ held: drops idle entries once a map grows beyond its bound.
    void Trim(std::unordered_map<std::string, Slot>& answers);
    void TrimScripts();

    const Clock clock_;
    std::mutex mutex_;
    // Signalled whenever a slot's work ends.
    std::condition_variable done_;
    std::unordered_map<std::string, Script> scripts_;
};

}  // namespace qrn::http::posix
