#include "qrn/events/LogManager.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <optional>
#include <tuple>
#include <vector>

#include "qrn/common/Path.h"
#include "qrn/common/StandardFolders.h"
#include "qrn/file/DirectoryIterator.h"
#include "qrn/file/Exception.h"
#include "qrn/file/Filesystem.h"
#include "qrn/file/SharedFile.h"
#include "qrn/file/TextWriter.h"
#include "qrn/work/BatchingWorkManager.h"
#include "qrn/work/SimpleWorkRunner.h"

#include "NarrowJson.h"

namespace qrn {
namespace {

// Names tried after the first one is taken before giving up on this line.
constexpr int kMaxNameAttempts = 1000;

// Descriptions of finished works handed to a log pool and not yet turned into events, over every
// log manager of the process. Past kMaxQueuedWorkEvents the finishing work's own thread writes
// its line: works that finish faster than the log threads write (thousands of files already on
// disk) must not pile up a description each.
std::atomic<std::size_t> queuedWorkEvents{0};
constexpr std::size_t kMaxQueuedWorkEvents = 256;

// The event of a finished or retrying work; `params` (its description) is moved in.
void FillWorkEvent(boost::property_tree::ptree& event, const std::string& name,
                   boost::property_tree::ptree& params) {
    event.put("event", name);
    event.push_back(boost::property_tree::ptree::value_type("params", {}))->second.swap(params);
}

std::string FormatUtc(std::chrono::system_clock::time_point time, const char* format) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    const std::size_t length = std::strftime(text, sizeof(text), format, &utc);
    return std::string(text, length);
}

// The sort key of a log file's name: its time stamp, then its counter; nothing for other names.
std::optional<std::tuple<std::string, unsigned long>> LogFileOrder(const std::string& name) {
    static const std::string kPrefix = "Log.";
    static const std::string kSuffix = ".txt";
    const std::size_t stampSize = 19;  // "%Y.%m.%d.%H.%M.%S"
    if (name.compare(0, kPrefix.size(), kPrefix) != 0) return std::nullopt;
    const std::size_t end = kPrefix.size() + stampSize;
    if (name.size() < end + kSuffix.size() || name.compare(end, kSuffix.size(), kSuffix) != 0) {
        return std::nullopt;
    }
    const std::string stamp = name.substr(kPrefix.size(), stampSize);
    if (stamp.find_first_not_of("0123456789.") != std::string::npos) return std::nullopt;
    const std::string counter = name.substr(end + kSuffix.size());
    if (counter.empty()) return std::make_tuple(stamp, 0ul);
    if (counter.size() < 2 || counter.size() > 10 || counter[0] != '.' ||
        counter.find_first_not_of("0123456789", 1) != std::string::npos) {
        return std::nullopt;
    }
    return std::make_tuple(stamp, std::stoul(counter.substr(1)));
}

}  // namespace

LogManager::LogManager(EventType mask, const std::string& folder, file::Filesystem& filesystem,
                       std::size_t threads, WallClock clock)
    // Log works are many and short: a batching pool wakes a thread per burst, not per line. The
    // ones still queued when the manager ends are written then: no line is lost at the end.
    : EventManager(std::make_unique<BatchingWorkManager>(threads, true)),
      mask(mask),
      folder(folder),
      filesystem(filesystem),
      clock(std::move(clock)) {}

std::string LogManager::FormatEventTimestamp(std::chrono::system_clock::time_point time) {
    return FormatUtc(time, "[%Y-%m-%d %H:%M:%S] ");
}

std::string LogManager::FormatFilename(std::chrono::system_clock::time_point time, int n) {
    std::string name = FormatUtc(time, "Log.%Y.%m.%d.%H.%M.%S.txt");
    if (n > 0) name += "." + std::to_string(n);
    return name;
}

std::string LogManager::GetEventTimestamp() {
    return FormatEventTimestamp(std::chrono::system_clock::now());
}

std::string LogManager::GetTimestampedFilename(int n) const { return FormatFilename(clock(), n); }

void LogManager::CreateLogFile() {
    const std::string root = filesystem.GetApplicationDataPath(ResourceDomain::User);
    // Without a home folder the path would be taken relative to the working folder.
    if (root.empty()) throw file::NotFoundException();
    // A first run may find no application-data folder yet; below it the file makes its own.
    MakePrivateFolders(root);
    std::string name;
    for (int n = 0;; ++n) {
        try {
            name = GetTimestampedFilename(n);
            file = filesystem.OpenPrivateFile(root, file::Path::Append(folder, name),
                                              file::OpenType::CreateNew);
            break;
        } catch (const file::InUseException&) {
            if (n >= kMaxNameAttempts) throw;
        }
    }
    RemoveOldLogFiles(root, name);
}

void LogManager::SetMaxFiles(std::size_t count) {
    std::lock_guard<std::mutex> lock(mutex);
    maxFiles = count;
}

void LogManager::RemoveOldLogFiles(const std::string& root, const std::string& own) noexcept {
    if (maxFiles == 0) return;
    try {
        const std::string logs = file::Path::Join(root, folder);
        std::vector<std::pair<std::tuple<std::string, unsigned long>, std::string>> found;
        for (file::DirectoryIterator it = filesystem.Iterator(logs); !it.End(); ++it) {
            const std::string name = file::Path::Leaf(*it);
            if (it.IsDirectory()) it.Skip();
            if (!it.IsRegularFile()) continue;
            if (auto order = LogFileOrder(name)) found.emplace_back(*order, name);
        }
        if (found.size() <= maxFiles) return;
        std::sort(found.begin(), found.end());
        found.resize(found.size() - maxFiles);
        for (const auto& [order, name] : found) {
            // A clock set back would make this run's file look old.
            if (name == own) continue;
            try {
                filesystem.DeleteFromPath(root, file::Path::Append(folder, name), false, false);
            } catch (...) {
                // One file that cannot go leaves the others to be removed.
            }
        }
    } catch (...) {
        // The log goes on with more files than wanted.
    }
}

LogManager::~LogManager() { LogManager::Shutdown(); }

void LogManager::Shutdown() {
    EndDelayedFlush();
    StopPool();
    Flush();
}

void LogManager::EndDelayedFlush() {
    std::lock_guard<std::mutex> lock(mutex);
    ending = true;
    flushWake.notify_all();
}

bool LogManager::Hold(EventType type, const std::string& text) {
    if (!(type & mask)) return false;
    held += FormatEventTimestamp(clock());
    held += text;
    return true;
}

void LogManager::WriteHeld() {
    if (held.empty()) return;
    if (!file) {
        try {
            CreateLogFile();
        } catch (...) {
            held.clear();
            return;
        }
    }
    file::TextWriter::WriteStringToFile(*file, held);
    held.clear();
}

void LogManager::Log(EventType type, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    if (Hold(type, text)) WriteHeld();
}

void LogManager::LogSoon(EventType type, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!Hold(type, text)) return;
    if (held.size() >= kHeldBytes) {
        WriteHeld();
        return;
    }
    if (flushQueued) return;
    auto* pool = Pool();
    // Held only for the pool's own works: a caller elsewhere expects its line written.
    if (!pool || !pool->IsOwnThread()) {
        WriteHeld();
        return;
    }
    flushQueued = true;
    try {
        pool->StartFunctor([this] {
            std::lock_guard<std::mutex> lock(mutex);
            flushQueued = false;
            WriteHeld();
        });
    } catch (...) {
        flushQueued = false;
        WriteHeld();
    }
}

void LogManager::LogLater(EventType type, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!Hold(type, text)) return;
    auto* pool = Pool();
    if (held.size() >= kHeldBytes || ending || !pool) {
        WriteHeld();
        return;
    }
    if (delayedFlushQueued) return;
    delayedFlushQueued = true;
    try {
        pool->StartFunctor([this] {
            std::unique_lock<std::mutex> lock(mutex);
            flushWake.wait_for(lock, kFlushDelay, [this] { return ending; });
            delayedFlushQueued = false;
            WriteHeld();
        });
    } catch (...) {
        delayedFlushQueued = false;
        WriteHeld();
    }
}

void LogManager::Flush() {
    std::lock_guard<std::mutex> lock(mutex);
    try {
        WriteHeld();
    } catch (...) {
    }
}

WorkLogManager::WorkLogManager(EventType mask, const std::string& folder,
                               file::Filesystem& filesystem, std::size_t threads, WallClock clock)
    : LogManager(mask, folder, filesystem, threads, std::move(clock)),
      completionRoute([this](std::shared_ptr<const Work> work, const WorkStatus& status) {
          CompletionLoggerImpl(false, std::move(work), status);
      }),
      notableCompletionRoute([this](std::shared_ptr<const Work> work, const WorkStatus& status) {
          CompletionLoggerImpl(true, std::move(work), status);
      }),
      retryRoute([this](std::shared_ptr<const SimpleWork> work, const WorkStatus& status) {
          RetryLoggerImpl(false, std::move(work), status);
      }),
      notableRetryRoute([this](std::shared_ptr<const SimpleWork> work, const WorkStatus& status) {
          RetryLoggerImpl(true, std::move(work), status);
      }) {}

WorkCompleteCallback& WorkLogManager::CompletionLogger(bool notable) {
    return notable ? notableCompletionRoute : completionRoute;
}

SimpleWorkRetryCallback& WorkLogManager::RetryLogger(bool notable) {
    return notable ? notableRetryRoute : retryRoute;
}

void WorkLogManager::CompletionLoggerImpl(bool notable, std::shared_ptr<const Work> work,
                                          const WorkStatus& status) {
    const bool failed =
        status.result == WorkResult::RetryableError || status.result == WorkResult::Error;
    LoggerImpl("OnWorkComplete", failed ? EventType::WorkError : EventType::WorkComplete, notable,
               std::move(work), status);
}

void WorkLogManager::RetryLoggerImpl(bool notable, std::shared_ptr<const SimpleWork> work,
                                     const WorkStatus& status) {
    LoggerImpl("OnSimpleWorkRetry", EventType::WorkRetry, notable, std::move(work), status);
}

void WorkLogManager::LoggerImpl(const std::string& name, EventType type, bool notable,
                                std::shared_ptr<const Work> work, const WorkStatus& status) {
    const EventType effective = notable ? type | EventType::Notable : type;
    if (!(effective & Mask())) return;
    LogWork(name, effective, std::move(work), status);
}

void WorkLogManager::LogWork(const std::string& name, EventType effective,
                             std::shared_ptr<const Work> work, const WorkStatus& status) {
    auto* pool = Pool();
    if (!pool) return;
    if (queuedWorkEvents.fetch_add(1) < kMaxQueuedWorkEvents) {
        auto setUp = SetUpLogWork::Create(*this, std::move(work), status, name, effective);
        setUp->Reset();
        pool->StartFunctor([setUp] {
            queuedWorkEvents.fetch_sub(1);
            const SimpleWorkRunner runner(setUp);
            runner();
        });
        return;
    }
    queuedWorkEvents.fetch_sub(1);
    boost::property_tree::ptree params;
    if (work) work->Describe(status, params);
    auto event = CreateEventWork(effective);
    FillWorkEvent(event->event, name, params);
    try {
        event->ExecuteTask();
    } catch (...) {
        // A tree that cannot be written loses its line, as on the pool.
    }
}

JsonWorkLogManager::JsonWorkLogManager(EventType mask, const std::string& folder,
                                       file::Filesystem& filesystem, WallClock clock)
    : WorkLogManager(mask, folder, filesystem, kThreads, std::move(clock)) {}

JsonWorkLogManager::~JsonWorkLogManager() {
    EndDelayedFlush();
    StopPool();
}

void JsonWorkLogManager::LogWork(const std::string& name, EventType type,
                                 std::shared_ptr<const Work> work, const WorkStatus& status) {
    boost::property_tree::ptree params;
    if (work) work->Describe(status, params);
    boost::property_tree::ptree event;
    FillWorkEvent(event, name, params);
    try {
        LogLater(type, NarrowJson::ToString(event));
    } catch (...) {
        // A tree that cannot be written loses its line, as on the pool.
    }
}

void JsonWorkLogManager::TrackEventWork(std::shared_ptr<qrn::TrackEventWork> work) {
    if (!std::dynamic_pointer_cast<JsonLogEventWork>(work)) {
        WorkLogManager::TrackEventWork(std::move(work));
        return;
    }
    if (!Pool()) return;
    try {
        // Off the pool's threads the line and the held ones before it are written at once.
        work->ExecuteTask();
    } catch (...) {
        // A tree that cannot be written loses its line, as on the pool.
    }
}

std::shared_ptr<qrn::TrackEventWork> JsonWorkLogManager::CreateEventWork(EventType type) {
    return JsonLogEventWork::Create(type, *this);
}

std::shared_ptr<JsonLogEventWork> JsonLogEventWork::Create(EventType type, LogManager& manager) {
    return std::make_shared<JsonLogEventWork>(type, manager);
}

JsonLogEventWork::JsonLogEventWork(EventType type, LogManager& manager)
    : TrackEventWork(type), manager(manager) {}

void JsonLogEventWork::Describe(boost::property_tree::ptree& tree) const {
    tree.put("name", "JsonLogEventWork");
}

WorkStatus JsonLogEventWork::ExecuteTask() {
    if (!(type & manager.Mask())) return WorkStatus(WorkResult::Success);
    // A tree that cannot be written throws here; Execute turns it into Error.
    manager.LogSoon(type, NarrowJson::ToString(event));
    return WorkStatus(WorkResult::Success);
}

std::shared_ptr<SetUpLogWork> SetUpLogWork::Create(EventManager& manager,
                                                   std::shared_ptr<const Work> work,
                                                   const WorkStatus& status,
                                                   const std::string& name, EventType type) {
    return std::make_shared<SetUpLogWork>(manager, std::move(work), status, name, type);
}

SetUpLogWork::SetUpLogWork(EventManager& manager, std::shared_ptr<const Work> work,
                           const WorkStatus& status, const std::string& name, EventType type)
    : manager(manager), name(name), type(type) {
    if (work) work->Describe(status, params);
}

void SetUpLogWork::Describe(boost::property_tree::ptree& tree) const {
    tree.put("name", "SetUpLogWork");
}

WorkStatus SetUpLogWork::ExecuteTask() {
    auto event = manager.CreateEventWork(type);
    // Runs once per creation: the description moves instead of being copied.
    FillWorkEvent(event->event, name, params);
    manager.TrackEventWork(std::move(event));
    return WorkStatus(WorkResult::Success);
}

}  // namespace qrn
