#include "qrn/events/LogManager.h"

#include <ctime>

#include "qrn/common/Path.h"
#include "qrn/common/StandardFolders.h"
#include "qrn/events/NarrowJson.h"
#include "qrn/file/Exception.h"
#include "qrn/file/Filesystem.h"
#include "qrn/file/SharedFile.h"
#include "qrn/file/TextWriter.h"
#include "qrn/work/AsioWorkManager.h"

namespace qrn {
namespace {

// Names tried after the first one is taken before giving up on this line.
constexpr int kMaxNameAttempts = 1000;

std::string FormatUtc(std::chrono::system_clock::time_point time, const char* format) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    const std::size_t length = std::strftime(text, sizeof(text), format, &utc);
    return std::string(text, length);
}

}  // namespace

LogManager::LogManager(EventType mask, const std::string& folder, file::Filesystem& filesystem,
                       std::size_t threads, WallClock clock)
    : EventManager(threads),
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
    for (int n = 0;; ++n) {
        try {
            file = filesystem.OpenSharedFile(root,
                                             file::Path::Append(folder, GetTimestampedFilename(n)),
                                             file::OpenType::CreateNew, false);
            return;
        } catch (const file::InUseException&) {
            if (n >= kMaxNameAttempts) throw;
        }
    }
}

void LogManager::Log(EventType type, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!(type & mask)) return;
    if (!file) {
        try {
            CreateLogFile();
        } catch (...) {
            return;
        }
    }
    file::TextWriter::WriteStringToFile(*file, FormatEventTimestamp(clock()));
    file::TextWriter::WriteStringToFile(*file, text);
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
    if (auto* pool = Pool()) {
        pool->StartSimpleWork(
            SetUpLogWork::Create(*this, std::move(work), status, name, effective));
    }
}

JsonWorkLogManager::JsonWorkLogManager(EventType mask, const std::string& folder,
                                       file::Filesystem& filesystem, WallClock clock)
    : WorkLogManager(mask, folder, filesystem, kThreads, std::move(clock)) {}

JsonWorkLogManager::~JsonWorkLogManager() { StopPool(); }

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
    manager.Log(type, NarrowJson::ToString(event));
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
    event->event.put("event", name);
    event->event.add_child("params", params);
    manager.TrackEventWork(std::move(event));
    return WorkStatus(WorkResult::Success);
}

}  // namespace qrn
