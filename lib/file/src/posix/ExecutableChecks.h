#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <sys/stat.h>

#include "posix/Descriptor.h"
#include "posix/MagicCookies.h"

namespace qrn::file::posix {

// Tells programs from other files by their type description, and can look at files in the
// background ahead of time: a later check of the same, unchanged file then answers at once. A
// package's scripts and binaries are so looked at while the rest of it downloads, instead of
// one after the other once it is complete. Thread-safe.
class ExecutableChecks {
public:
    // At most this many files wait for a background check, and at most this many answers are
    // kept; beyond either, files are looked at when asked about.
    static constexpr std::size_t kMaxQueued = 1024;
    static constexpr std::size_t kMaxKept = 16384;

    ExecutableChecks() = default;
    // Abandons the checks still queued and waits for the one running.
    ~ExecutableChecks();
    ExecutableChecks(const ExecutableChecks&) = delete;
    ExecutableChecks& operator=(const ExecutableChecks&) = delete;

    // Opens `relative` below `directory` for a check: through the folder when it is held,
    // without blocking on a named pipe. A descriptor of -1 (errno set) when it cannot be opened.
    static Descriptor Open(const std::string& directory, const std::string& relative);

    // Whether the open file is a regular file that begins like a program and whose type
    // description says "executable". Answered from an earlier check while the file's identity,
    // size and times are the same.
    bool IsProgram(int fd);
    // Queues a background check of the file.
    void Prepare(const std::string& directory, const std::string& relative);
    // Gets the type database ready in the background, ahead of the first check.
    void Warm();
    // Waits until no check is queued or running.
    void Wait();

private:
    // What identifies one state of a file: a replaced file has another inode, a changed one
    // other times (the change time cannot be set back).
    struct Stamp {
        dev_t device;
        ino_t inode;
        off_t size;
        std::pair<time_t, long> modified, changed;
        bool operator<(const Stamp& other) const;
    };
    static Stamp StampOf(const struct stat& status);

    // Starts the worker unless it runs; false when no thread could be started. Called with
    // mutex_ held.
    bool StartWorker();
    void Run();
    void Remember(const Stamp& stamp, bool program);

    MagicCookies& cookies_ = MagicCookies::Process();
    std::mutex mutex_;  // guards the members below
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::pair<std::string, std::string>> queue_;
    std::map<Stamp, bool> answers_;
    bool running_ = false;  // the worker is checking a file it took from the queue
    bool warm_ = false;     // Warm asked for, not yet begun
    bool stopping_ = false;
    std::thread worker_;  // started with the first Prepare or Warm
};

}  // namespace qrn::file::posix
