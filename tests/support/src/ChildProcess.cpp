/*
 * Starts a program on a pseudo-terminal, or with its output streams on pipes or files, collects
 * what it writes and reports how it ended. Both constructors prepare NAME=value entries for Start,
 * which leaves the parent the reading ends in outFd_ and errFd_. ReadSome moves bytes from there
 * into out_ and err_, and ReadUntil and Wait loop over it. A status_ of zero or more means the
 * child has been reaped and must not be waited for again.
 */
#include "qrn/testing/ChildProcess.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace qrn::testing {
namespace {

// The test's environment without proxies, with `extra` on top (an empty value unsets).
std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        // Splitting at the first "=" keeps later ones in the value: A=b=c is the name A with the
        // value b=c.
        if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // These go before `extra` is applied, so a test can still set one of them on purpose.
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "auto_proxy", "no_proxy", "NO_PROXY", "QRN_HOME"}) {
        vars.erase(name);
    }
    for (const auto& [name, value] : extra) {
        if (value.empty()) {
            vars.erase(name);
        } else {
            vars[name] = value;
        }
    }
    std::vector<std::string> entries;
    for (const auto& [name, value] : vars) entries.push_back(name + "=" + value);
    return entries;
}

[[noreturn]] void Exec(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env) {
    // The pointers borrow from the strings of the caller, which stay alive until execve replaces
    // the process.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    execve(program.c_str(), argv.data(), envp.data());
    // Reached only when execve fails. _exit skips the exit handlers and buffered output inherited
    // from the test process, and 127 is what shells report for a command not found.
    _exit(127);
}

// In the child: points `fd` at `path`, or at the file `sameAs` already holds when it is the
// same path.
void Redirect(int fd, const std::string& path, int sameFd, const std::string& samePath) {
    // Opening one file twice would give each stream its own offset, and they would overwrite each
    // other; a duplicated descriptor shares the offset.
    if (!samePath.empty() && path == samePath) {
        dup2(sameFd, fd);
        return;
    }
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (file < 0) _exit(127);
    dup2(file, fd);
    close(file);
}

// The exit status of a reaped child: its code, or 128 + the signal that ended it.
int ExitStatus(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

}  // namespace

ChildOutput ChildOutput::Terminal() {
    ChildOutput output;
    output.terminal = true;
    return output;
}

// An empty name gives that stream a pipe instead of a file.
ChildOutput ChildOutput::ToFiles(std::string out, std::string err) {
    ChildOutput output;
    output.outputFile = std::move(out);
    output.errorFile = std::move(err);
    return output;
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& extraEnv,
                           const ChildOutput& output) {
    Start(program, args, ChildEnvironment(extraEnv), output);
}

ChildProcess::ChildProcess(const CleanEnvironment& env, const std::string& program,
                           const std::vector<std::string>& args, const ChildOutput& output) {
    std::vector<std::string> entries;
    for (const auto& [name, value] : env.vars) entries.push_back(name + "=" + value);
    Start(program, args, entries, output);
}

void ChildProcess::Start(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, const ChildOutput& output) {
    if (output.terminal) {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = 120;
        int master = -1;
        // The terminal is the child's input, output and error at once, so everything it writes
        // arrives through outFd_ and err_ receives nothing.
        pid_ = forkpty(&master, nullptr, nullptr, &size);
        if (pid_ < 0) throw std::runtime_error("forkpty failed");
        if (pid_ == 0) Exec(program, args, env);
        outFd_ = master;
        return;
    }
    int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    // Close-on-exec keeps the pipe's own descriptors out of the started program. The copies dup2
    // makes do not inherit the flag, so descriptors 1 and 2 survive the exec.
    if ((output.outputFile.empty() && pipe2(outPipe, O_CLOEXEC) != 0) ||
        (output.errorFile.empty() && pipe2(errPipe, O_CLOEXEC) != 0)) {
        throw std::runtime_error("pipe failed");
    }
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        if (output.outputFile.empty()) {
            dup2(outPipe[1], STDOUT_FILENO);
        } else {
            Redirect(STDOUT_FILENO, output.outputFile, -1, "");
        }
        if (output.errorFile.empty()) {
            dup2(errPipe[1], STDERR_FILENO);
        } else {
            // Standard output has to be in place by now, because with equal paths this duplicates
            // it.
            Redirect(STDERR_FILENO, output.errorFile, STDOUT_FILENO, output.outputFile);
        }
        Exec(program, args, env);
    }
    // While the parent held a write end, reading would never reach the end of the stream, even
    // after the child had gone.
    for (int fd : {outPipe[1], errPipe[1]}) {
        if (fd >= 0) close(fd);
    }
    outFd_ = outPipe[0];
    errFd_ = errPipe[0];
}

ChildProcess::~ChildProcess() {
    // The number of a reaped child may already belong to another process, so only an unreaped one
    // is killed. The wait then keeps it from staying a zombie.
    if (pid_ > 0 && status_ < 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (outFd_ >= 0) close(outFd_);
    if (errFd_ >= 0) close(errFd_);
}

// True means there may be more to come, also after a timeout with nothing read; false means both
// streams are closed.
bool ChildProcess::ReadSome(int timeoutMillis) {
    pollfd fds[2];
    int count = 0;
    for (int fd : {outFd_, errFd_}) {
        if (fd >= 0) fds[count++] = pollfd{fd, POLLIN, 0};
    }
    if (count == 0) return false;
    if (poll(fds, count, timeoutMillis) <= 0) return true;
    for (int i = 0; i < count; ++i) {
        // A pipe whose writer has gone can report POLLHUP without POLLIN; the read is still needed
        // to see the end and close the descriptor.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buffer[4096];
        const ssize_t got = read(fds[i].fd, buffer, sizeof(buffer));
        int& fd = fds[i].fd == outFd_ ? outFd_ : errFd_;
        std::string& text = fds[i].fd == outFd_ ? out_ : err_;
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            // End of a pipe, or EIO on a terminal whose child is gone.
            close(fd);
            fd = -1;
        }
    }
    return true;
}

bool ChildProcess::ReadUntil(const std::function<bool()>& done, std::chrono::seconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        // Slices of 100 ms let the deadline be noticed while the child is silent. The condition is
        // asked once more before giving up, so one that has just come true still counts.
        if (std::chrono::steady_clock::now() >= end || !ReadSome(100)) return done();
    }
    return true;
}

void ChildProcess::Signal(int signal) { kill(pid_, signal); }

bool ChildProcess::Exited() {
    if (status_ >= 0) return true;
    int raw = 0;
    // With WNOHANG this returns 0 while the child is running.
    if (waitpid(pid_, &raw, WNOHANG) != pid_) return false;
    status_ = ExitStatus(raw);
    return true;
}

int ChildProcess::Wait() {
    // Output is drained before the wait, because a child blocked on a full pipe would never exit.
    // The loop has no time limit and ends once both streams are closed, or at once when both go to
    // files.
    while (ReadSome(1000)) {
    }
    if (status_ >= 0) return status_;
    int raw = 0;
    while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    status_ = ExitStatus(raw);
    return status_;
}

RunResult RunToEnd(const std::string& program, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env) {
    ChildProcess child(program, args, env);
    RunResult result;
    result.exitCode = child.Wait();
    result.out = child.Out();
    result.err = child.Err();
    return result;
}

}  // namespace qrn::testing
