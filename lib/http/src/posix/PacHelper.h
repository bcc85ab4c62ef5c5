#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qrn::http::posix {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Runs the helper program at `path` with `args`, feeds it `input` and returns what it printed
// when it exits with status 0. At the deadline the helper is killed and nullopt returned; it
// never outlives the call. Output beyond 1 MiB is refused. The helper gets only the few
// variables of the environment it needs (never a proxy's credentials). Thread-safe.
std::optional<std::string> RunPacHelper(const std::string& path,
                                        const std::vector<std::string>& args,
                                        const std::string& input, Deadline deadline);

// Helper processes started by this process so far.
std::uint64_t PacHelperStarts();

// The desktop's proxy settings as "key=value" lines (helper's --gnome mode), nullopt when they
// cannot be read.
std::optional<std::string> ReadDesktopProxySettings(std::int64_t timeLimitMs);

// now + limit, or none for a limit of 0; a negative limit has passed already.
Deadline DeadlineAfter(std::int64_t timeLimitMs);

}  // namespace qrn::http::posix
