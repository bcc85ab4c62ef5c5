/*
 * Runs the helper program as a child process and collects its answer over one socket pair, which
 * serves as both the child's standard input and its standard output. RunPacHelper spawns the child
 * with a filtered environment, hands the parent's end to Exchange, and then always reaps the
 * child, killing it first if Exchange gave up. An answer counts only if the stream ended in time
 * and the exit status is 0. The only state shared between calls is an atomic count of started
 * helpers.
 */
#include "posix/PacHelper.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "posix/PacHelperPath.h"

extern char** environ;

namespace qrn::http::posix {

namespace {

// Raised only after a successful spawn, so failed attempts don't count. It is atomic because calls
// may run on several threads.
std::atomic<std::uint64_t> starts{0};

// Closes a descriptor on scope exit.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { Close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return fd_; }
    // Resetting to -1 makes a second call harmless. RunPacHelper closes both ends early, and
    // without the reset the destructor would close the same number again, which another thread may
    // have been given by then.
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Whether the helper sees the variable `entry` ("NAME=value") of this process's environment:
// the time zone and language that scripts' date functions read, the sanitizers' options and,
// for reading the desktop's settings, what GIO needs to find them. Never the proxy variables,
// whose URLs may carry passwords, nor anything else.
bool Passed(std::string_view entry, bool desktop) {
    static constexpr std::string_view kAlways[] = {
        "TZ",       "LANG",         "LANGUAGE",      "LC_ALL",       "LC_TIME",
        "LC_CTYPE", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"};
    static constexpr std::string_view kDesktop[] = {"HOME",
                                                    "XDG_CONFIG_HOME",
                                                    "XDG_DATA_HOME",
                                                    "XDG_DATA_DIRS",
                                                    "XDG_RUNTIME_DIR",
                                                    "XDG_CURRENT_DESKTOP",
                                                    "DBUS_SESSION_BUS_ADDRESS",
                                                    "GSETTINGS_BACKEND",
                                                    "GSETTINGS_SCHEMA_DIR",
                                                    "GIO_MODULE_DIR",
                                                    "GIO_EXTRA_MODULES"};
    // The whole name must match: "TZ=UTC" gives "TZ" and passes, while "TZDIR=/x" gives "TZDIR"
    // and doesn't. An entry without '=' is compared whole.
    const std::string_view name = entry.substr(0, entry.find('='));
    for (const std::string_view allowed : kAlways) {
        if (name == allowed) return true;
    }
    if (!desktop) return false;
    for (const std::string_view allowed : kDesktop) {
        if (name == allowed) return true;
    }
    return false;
}

// Milliseconds to wait in poll: -1 without a deadline, 0 when it has passed.
int PollTimeout(const Deadline& deadline) {
    if (!deadline) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          *deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return 0;
    // The cast to milliseconds drops the fraction, so one is added to keep poll from waking just
    // before the deadline: 7.6 ms left becomes 7, then 8.
    return left > INT_MAX ? INT_MAX : static_cast<int>(left) + 1;
}

bool Expired(const Deadline& deadline) {
    return deadline && std::chrono::steady_clock::now() >= *deadline;
}

// Sends everything and reads until the helper closes its end, or until the deadline.
std::optional<std::string> Exchange(int fd, const std::string& input, const Deadline& deadline) {
    std::size_t sent = 0;
    bool writing = true;
    // With nothing to send, the loop below would never reach its own shutdown, so the helper's end
    // of input is signalled here.
    if (input.empty()) {
        ::shutdown(fd, SHUT_WR);
        writing = false;
    }
    std::string output;
    char buffer[4096];
    while (true) {
        // Checked on every pass, not only when poll times out, so a helper that keeps printing
        // can't stretch its time.
        if (Expired(deadline)) return std::nullopt;
        // Both directions are served in one loop. Sending everything before reading could leave
        // both sides stuck, each waiting for the other to empty a full buffer.
        pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
        const int ready = ::poll(&p, 1, PollTimeout(deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (ready == 0) continue;  // the deadline check above ends the loop
        // An error or hang-up also leads to send, whose failure then turns writing off.
        // MSG_NOSIGNAL makes a closed peer an error code here rather than a SIGPIPE that could end
        // this process.
        if (writing && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n =
                ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                // A failed send doesn't fail the exchange: the helper may have stopped reading
                // early, and the loop goes on to read what it answers.
                writing = false;
            } else if (n > 0) {
                sent += static_cast<std::size_t>(n);
                if (sent == input.size()) {
                    ::shutdown(fd, SHUT_WR);  // end of input for the helper
                    writing = false;
                }
            }
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            // Zero bytes means that the other end is closed, the only way to succeed. The output
            // may be empty; the caller judges it by the exit status.
            if (n == 0) return output;
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) continue;
                return std::nullopt;
            }
            output.append(buffer, static_cast<std::size_t>(n));
            if (output.size() > (1u << 20)) return std::nullopt;  // no sane answer is that long
        }
    }
}

}  // namespace

Deadline DeadlineAfter(std::int64_t timeLimitMs) {
    if (timeLimitMs == 0) return std::nullopt;
    // A negative limit becomes the present moment, which Expired, comparing with >=, reports as
    // passed at the first check.
    return std::chrono::steady_clock::now() +
           std::chrono::milliseconds(timeLimitMs < 0 ? 0 : timeLimitMs);
}

std::uint64_t PacHelperStarts() { return starts.load(); }

std::optional<std::string> RunPacHelper(const std::string& path,
                                        const std::vector<std::string>& args,
                                        const std::string& input, Deadline deadline) {
    int pair[2];
    // Close-on-exec keeps both descriptors out of programs started meanwhile by other threads. The
    // copies made for the child at 0 and 1 don't inherit the flag, so they survive its exec.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return std::nullopt;
    Fd ours(pair[0]);
    Fd theirs(pair[1]);

    std::vector<std::string> argvStrings{path};
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into argvStrings, which must stay unchanged and alive until the spawn.
    // The copy exists because posix_spawn wants writable char pointers.
    for (std::string& arg : argvStrings) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
    posix_spawn_file_actions_adddup2(&actions, theirs.Get(), 0);
    posix_spawn_file_actions_adddup2(&actions, theirs.Get(), 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The mode is read from the first argument: only a settings run gets the desktop variables, a
    // script run doesn't.
    const bool desktop = !args.empty() && args[0] == "--gnome";
    std::vector<char*> environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        if (Passed(*entry, desktop)) environment.push_back(*entry);
    }
    environment.push_back(nullptr);
    pid_t pid = -1;
    const int spawned =
        ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environment.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return std::nullopt;
    starts.fetch_add(1);
    // The parent must drop its copy of the child's end. While it stays open, recv can't report the
    // end of the stream, and Exchange would wait for the deadline, or forever without one.
    theirs.Close();

    std::optional<std::string> output = Exchange(ours.Get(), input, deadline);
    ours.Close();
    // Killing a helper that has exited already is harmless: it stays a zombie until waited for.
    if (!output) ::kill(pid, SIGKILL);
    int status = 0;
    // Reaps the child on success and failure alike, so that no zombie is left; a wait interrupted
    // by a signal is repeated.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Complete output isn't enough: a helper that exits with 1 or dies from a signal also closes
    // its end, and what it printed is dropped.
    if (!output || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return output;
}

std::optional<std::string> ReadDesktopProxySettings(std::int64_t timeLimitMs) {
    const std::optional<std::string> helper = FindPacHelper().found;
    if (!helper) return std::nullopt;
    // Unlike in DeadlineAfter, a limit of 0 doesn't mean unlimited here but 5 seconds, so that a
    // stuck settings service can't block the caller forever.
    return RunPacHelper(*helper, {"--gnome"}, {},
                        DeadlineAfter(timeLimitMs == 0 ? 5000 : timeLimitMs));
}

}  // namespace qrn::http::posix
