#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

namespace qrn::testing {

// The client run as a child process, its output read as it comes. With `terminal` its
// standard output and error are one pseudo-terminal; otherwise two pipes. Not thread-safe.
class ChildProcess {
public:
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, bool terminal = false);
    // Kills a child still running and reaps it.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Reads output until `done` holds (true) or the child closed its output or `deadline`
    // passed (false).
    bool ReadUntil(const std::function<bool()>& done,
                   std::chrono::seconds deadline = std::chrono::seconds(120));
    void Signal(int signal);
    // Reads everything left and returns the exit status (128 + signal when killed).
    int Wait();

    const std::string& Out() const { return out; }
    const std::string& Err() const { return err; }

private:
    // Reads what is available within `timeoutMillis`; false once every stream is closed.
    bool ReadSome(int timeoutMillis);

    pid_t pid = -1;
    int outFd = -1;
    int errFd = -1;
    std::string out;
    std::string err;
    int status = -1;
};

// Runs the client to its end: exit status, standard output and error.
struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};
RunResult RunToEnd(const std::string& program, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env);

}  // namespace qrn::testing
