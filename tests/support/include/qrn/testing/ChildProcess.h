#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

namespace qrn::testing {

// The whole environment of a child, nothing of the test's own.
struct CleanEnvironment {
    std::map<std::string, std::string> vars;
};

// Where a child's standard output and error go: by default two pipes the test reads.
struct ChildOutput {
    // Both are one pseudo-terminal.
    static ChildOutput Terminal();
    // Standard output to the file `out` and standard error to `err` (created or truncated; one
    // file may take both; "" keeps that pipe): for servers whose output nobody reads and
    // children that may leave it open behind them.
    static ChildOutput ToFiles(std::string out, std::string err);

    bool terminal = false;
    std::string outputFile;
    std::string errorFile;
};

// A program run as a child process, its output read as it comes. Not thread-safe.
class ChildProcess {
public:
    // The child's environment is the test's own without proxy settings, with `env` on top (an
    // empty value unsets).
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const ChildOutput& output = {});
    // The child's environment is `env` alone.
    ChildProcess(const CleanEnvironment& env, const std::string& program,
                 const std::vector<std::string>& args, const ChildOutput& output = {});
    // Kills a child still running and reaps it.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Reads output until `done` holds (true) or the child closed its output or `deadline`
    // passed (false).
    bool ReadUntil(const std::function<bool()>& done,
                   std::chrono::seconds deadline = std::chrono::seconds(120));
    void Signal(int signal);
    // Whether the child has ended (reaped then; Wait still reads what is left).
    bool Exited();
    // Reads everything left and returns the exit status (128 + signal when killed).
    int Wait();

    const std::string& Out() const { return out_; }
    const std::string& Err() const { return err_; }

private:
    void Start(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env, const ChildOutput& output);
    // Reads what is available within `timeoutMillis`; false once every stream is closed.
    bool ReadSome(int timeoutMillis);

    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    std::string out_;
    std::string err_;
    // The exit status once reaped (128 + signal when killed), else -1.
    int status_ = -1;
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
