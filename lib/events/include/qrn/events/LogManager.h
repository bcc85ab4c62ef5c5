#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "qrn/events/EventManager.h"
#include "qrn/work/SimpleWorkRetryCallbackRoute.h"
#include "qrn/work/WorkCompleteCallbackRoute.h"

namespace qrn {

namespace file {
class Filesystem;
class SharedFile;
}  // namespace file

// Writes event lines to one log file per manager, below the user's application-data folder.
// The file is created with the first line that passes the mask. Log is thread-safe.
class LogManager : public EventManager {
public:
    using WallClock = std::function<std::chrono::system_clock::time_point()>;

    // `folder` is relative to the application-data folder; the file system must outlive the
    // manager. `clock` gives the time of file names and line stamps (UTC).
    LogManager(EventType mask, const std::string& folder, file::Filesystem& filesystem,
               std::size_t threads, WallClock clock = &std::chrono::system_clock::now);
    // Stops the pool, runs the works still queued on it (so that every tracked event gets its
    // line), then writes the lines still held.
    ~LogManager() override;

    // Writes the time stamp and `text` (one JSON line) when `type` passes the mask, after the
    // lines still held. Never throws: a file that cannot be created drops the line and is tried
    // again with the next.
    void Log(EventType type, const std::string& text);
    // As Log, but on the pool's own threads the line may be held and written together with the
    // lines that follow it: it is written once the pool has run the works queued before it, or
    // sooner when the held lines fill kHeldBytes. Elsewhere it is written at once.
    void LogSoon(EventType type, const std::string& text);
    // As LogSoon, from any thread: the line is held and written with the next line written at
    // once, when the held lines fill kHeldBytes, by the pool within kFlushDelay, or by Flush and
    // the destructor. For the many lines of finished works, which would otherwise cost a write
    // (and a hand-off to the pool) each.
    void LogLater(EventType type, const std::string& text);
    // Writes the lines held now. Thread-safe; never throws.
    void Flush();
    // As the destructor: the queued works get their lines and every held line is written.
    // Lines logged afterwards are written at once.
    void Shutdown() override;

    // Held lines beyond this size are written at once.
    static constexpr std::size_t kHeldBytes = 64 * 1024;
    // The longest a line given to LogLater waits for its write while the pool runs.
    static constexpr std::chrono::milliseconds kFlushDelay{100};

    EventType Mask() const { return mask; }
    // Log files kept in the folder, this manager's included: when it opens its file, the oldest
    // beyond this count are removed. 0 keeps every file. Thread-safe.
    void SetMaxFiles(std::size_t count);
    // "Log.%Y.%m.%d.%H.%M.%S.txt" of the current time, then "." and n when n > 0.
    std::string GetTimestampedFilename(int n) const;
    // "[%Y-%m-%d %H:%M:%S] " of the current time.
    static std::string GetEventTimestamp();
    static std::string FormatEventTimestamp(std::chrono::system_clock::time_point time);
    static std::string FormatFilename(std::chrono::system_clock::time_point time, int n);

protected:
    // Writes the held lines at once and lets no later line wait for the pool. The most derived
    // destructor calls it before StopPool, so that no pool thread sleeps out kFlushDelay.
    void EndDelayedFlush();
    // Creates the first free timestamped file. Called under `mutex`.
    void CreateLogFile();
    // Removes the oldest log files beyond `maxFiles`, never `own` (the file just opened).
    // Called under `mutex`; never throws.
    void RemoveOldLogFiles(const std::string& root, const std::string& own) noexcept;

private:
    // Adds the stamped line to `held` when it passes the mask; false when it does not. Called
    // under `mutex`.
    bool Hold(EventType type, const std::string& text);
    // Writes `held` to the file (created when missing) and empties it. Called under `mutex`.
    void WriteHeld();

    std::mutex mutex;  // guards `file`, `held` and `flushQueued`; keeps each line contiguous
    const EventType mask;
    const std::string folder;
    file::Filesystem& filesystem;
    std::shared_ptr<file::SharedFile> file;
    std::size_t maxFiles = 0;
    const WallClock clock;
    // Lines not yet written, each with its stamp: one write carries many of them.
    std::string held;
    // A flush is on the pool's queue behind the works that were there when it was posted.
    bool flushQueued = false;
    // A pool thread waits out kFlushDelay before writing the held lines; `flushWake` ends the
    // wait early once `ending` is set.
    bool delayedFlushQueued = false;
    bool ending = false;
    std::condition_variable flushWake;
};

// A log manager that also hands out the completion and retry loggers works register.
class WorkLogManager : public LogManager {
public:
    WorkLogManager(EventType mask, const std::string& folder, file::Filesystem& filesystem,
                   std::size_t threads, WallClock clock = &std::chrono::system_clock::now);

    // Callbacks that log a work's completion or retry; notable ones are logged with the
    // Notable flag added. They return at once and are thread-safe.
    virtual WorkCompleteCallback& CompletionLogger(bool notable);
    virtual SimpleWorkRetryCallback& RetryLogger(bool notable);

    void CompletionLoggerImpl(bool notable, std::shared_ptr<const Work> work,
                              const WorkStatus& status);
    void RetryLoggerImpl(bool notable, std::shared_ptr<const SimpleWork> work,
                         const WorkStatus& status);
    void LoggerImpl(const std::string& name, EventType type, bool notable,
                    std::shared_ptr<const Work> work, const WorkStatus& status);

protected:
    // Writes the line of a finished or retrying work whose type passes the mask. By default its
    // description is taken here, on the work's thread (a retrying work changes its fields
    // again), and the line is written by a SetUpLogWork on the pool.
    virtual void LogWork(const std::string& name, EventType type, std::shared_ptr<const Work> work,
                         const WorkStatus& status);

private:
    WorkCompleteCallbackRoute completionRoute;
    WorkCompleteCallbackRoute notableCompletionRoute;
    SimpleWorkRetryCallbackRoute retryRoute;
    SimpleWorkRetryCallbackRoute notableRetryRoute;
};

// The log manager of the service: JSON lines, written on 2 threads.
class JsonWorkLogManager : public WorkLogManager {
public:
    static constexpr std::size_t kThreads = 2;

    JsonWorkLogManager(EventType mask, const std::string& folder, file::Filesystem& filesystem,
                       WallClock clock = &std::chrono::system_clock::now);
    ~JsonWorkLogManager() override;

    std::shared_ptr<qrn::TrackEventWork> CreateEventWork(EventType type) override;
    // Its own event works (transfer events, the start-up line) are written on the caller's
    // thread, after the lines held so far: in the order the events happened, and never behind
    // the delayed write of held lines. Other works run on the pool. Dropped once stopped.
    void TrackEventWork(std::shared_ptr<qrn::TrackEventWork> work) override;

protected:
    // The line is made on the work's thread and held (LogLater): thousands of small files
    // finish in a second, and a hand-off to the pool and a write per line cost more than the
    // line.
    void LogWork(const std::string& name, EventType type, std::shared_ptr<const Work> work,
                 const WorkStatus& status) override;
};

// Writes its event tree as one JSON line through its manager.
class JsonLogEventWork : public TrackEventWork {
public:
    static std::shared_ptr<JsonLogEventWork> Create(EventType type, LogManager& manager);
    JsonLogEventWork(EventType type, LogManager& manager);

    void Describe(boost::property_tree::ptree& tree) const override;
    WorkStatus ExecuteTask() override;

private:
    LogManager& manager;
};

// Writes the log line of a finished (or retrying) work from the log pool. The work is described
// when this is created, on the work's own thread: a retrying work changes its fields again while
// the log pool would still be reading them.
class SetUpLogWork : public SimpleWork {
public:
    static std::shared_ptr<SetUpLogWork> Create(EventManager& manager,
                                                std::shared_ptr<const Work> work,
                                                const WorkStatus& status, const std::string& name,
                                                EventType type);
    SetUpLogWork(EventManager& manager, std::shared_ptr<const Work> work, const WorkStatus& status,
                 const std::string& name, EventType type);

    void Describe(boost::property_tree::ptree& tree) const override;
    WorkStatus ExecuteTask() override;
    void InterruptTask() override {}

private:
    EventManager& manager;
    boost::property_tree::ptree params;  // the work and its status, described at creation
    const std::string name;
    const EventType type;
};

}  // namespace qrn
