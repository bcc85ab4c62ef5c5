#include "Commands.h"

#include <charconv>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <utility>

#include <boost/filesystem.hpp>
#include <nlohmann/json.hpp>

#include "qrn/events/LibraryVersion.h"
#include "qrn/service/TransferService.h"

#include "ClientHome.h"
#include "CommandLine.h"
#include "ErrorText.h"
#include "Follower.h"
#include "NodeTable.h"
#include "ProgressLine.h"
#include "SignalPipe.h"

namespace fs = boost::filesystem;

namespace qrn::cli {
namespace {

// Commands that only look: they create nothing, not even the client's folders or a log file.
bool OnlyLooks(const CommandLine& line) {
    return line.command == "status" || line.command == "nodes";
}

// The configuration of one command.
TransferConfig ConfigFor(const CommandLine& line, const ClientHome& home,
                         const ClientSettings& settings) {
    TransferConfig config = home.Config(settings);
    if (OnlyLooks(line)) {
        config.logEventTypes = 0;
    }
    return config;
}

// What every command works with. Built in this order: the signal handlers are in place before
// the library starts its threads, and stay until they are joined.
struct Session {
    Session(const CommandLine& line, const ClientHome& home, const ClientSettings& settings,
            std::string settingsProblem, std::ostream& out, std::ostream& err)
        : line(line),
          settingsProblem(std::move(settingsProblem)),
          home(home),
          out(out),
          err(err),
          renderer(out, ModeOfStandardOutput()),
          service(std::make_unique<TransferService>(ConfigFor(line, home, settings))),
          follower(*service, renderer, signals, [this] { SaveNodeStatistics(); }) {}

    // Keeps the node statistics of the transfer being followed for `qrn nodes`. Thread-safe
    // once `followedId` is set before the follower starts.
    void SaveNodeStatistics() const {
        try {
            const std::string json = service->GetNodeStatistics(followedId);
            if (json != "[]") home.SaveNodeStatistics(followedId, json);
        } catch (const std::exception&) {
            // A report that cannot be written does not stop the transfer.
        }
    }

    const CommandLine& line;
    // Why the saved settings of the transfer named on the command line cannot be used; empty
    // when they were read.
    const std::string settingsProblem;
    const ClientHome& home;
    std::ostream& out;
    std::ostream& err;
    ProgressRenderer renderer;
    SignalPipe signals;
    // Held until the service, which suspends what still runs, is gone.
    TransferHold hold;
    std::unique_ptr<TransferService> service;
    Follower follower;
    std::string followedId;
};

// The cause the library found, when it knows one, says more than the error kind's text.
void PrintError(std::ostream& err, TransferError error, const std::string& cause = {}) {
    err << "qrn: " << ErrorName(error) << " (" << static_cast<int>(error)
        << "): " << (cause.empty() ? ErrorMessage(error) : cause) << "\n";
}

// Takes the transfer for this process, or says that another process runs it.
bool HoldOrSay(Session& s, const std::string& id) {
    s.hold = s.home.Hold(id);
    if (!s.hold) {
        s.err << "qrn: transfer " << id << " is running in another qrn process\n";
    }
    return static_cast<bool>(s.hold);
}

// Reports how a followed transfer ended and gives the exit status. `storedBefore`: the
// transfer was stored by an earlier run (a resume), so it stays resumable whatever happens here.
int Conclude(Session& s, const std::string& id, FollowOutcome outcome, bool storedBefore) {
    TransferService& service = *s.service;
    s.SaveNodeStatistics();
    // Started transfers are in the store until cancelled or completed, unless their record
    // could not be written: then nothing can resume them.
    const bool unstored = !storedBefore && outcome.started && !s.home.IsStored(id);
    const bool kept = storedBefore || (outcome.started && !unstored);
    if (outcome.signal != 0) {
        s.renderer.BreakLine();
        const TransferStatus suspended = service.SuspendTransfer(id);
        if (suspended.state == TransferState::Completed) {
            outcome.status = suspended;  // finished meanwhile
        } else if (kept) {
            s.out << "suspended transfer " << id << "\n"
                  << "continue it with: qrn resume " << id << "\n"
                  << std::flush;
            return kExitSignaled;
        } else {
            service.CancelTransfer(id, false);
            s.home.ForgetSettings(id);
            if (unstored) {
                s.err << "qrn: interrupted; transfer " << id
                      << " could not be stored and cannot be resumed\n";
            } else {
                s.err << "qrn: interrupted before transfer " << id << " started\n";
            }
            return kExitSignaled;
        }
    }
    const TransferStatus& status = outcome.status;
    if (status.state == TransferState::Completed) {
        s.renderer.Finish(status);
        s.out << "completed transfer " << id << " into " << status.destPath << "\n" << std::flush;
        // Cancelling a completed transfer keeps its files and drops its stored record.
        service.CancelTransfer(id, false);
        s.home.ForgetSettings(id);
        return 0;
    }
    s.renderer.BreakLine();
    if (status.error != TransferError::None) {
        PrintError(s.err, status.error, status.errorCause);
        if (kept) {
            s.err << "the transfer is kept; try again with: qrn resume " << id << "\n";
        } else {
            s.home.ForgetSettings(id);
        }
        return ExitCodeFor(status.error);
    }
    if (!outcome.started && status.state == TransferState::Initialized) {
        s.err << "qrn: cannot start transfer " << id << " into "
              << (storedBefore ? status.destPath : s.line.dest) << "\n";
        if (!kept) {
            service.CancelTransfer(id, false);
            s.home.ForgetSettings(id);
        }
        return kExitFailed;
    }
    s.err << "qrn: transfer " << id << " ended " << StateName(status.state) << "\n";
    return kExitFailed;
}

// The outermost folder of `path` that does not exist yet; empty when the path exists.
fs::path FirstMissingFolder(const fs::path& path) {
    boost::system::error_code ignored;
    fs::path missing;
    for (fs::path p = path; !p.empty() && !fs::exists(p, ignored); p = p.parent_path()) {
        missing = p;
        if (p == p.parent_path()) break;
    }
    return missing;
}

// Removes `dest` and its parents up to `top`, as long as they are empty: the folders a get made
// for a transfer that left nothing in them.
void RemoveEmptyFolders(const fs::path& dest, const fs::path& top) {
    if (top.empty()) return;
    boost::system::error_code error;
    for (fs::path p = dest; !p.empty(); p = p.parent_path()) {
        if (!fs::is_directory(p, error) || !fs::is_empty(p, error) || error) return;
        fs::remove(p, error);
        if (error || p == top) return;
    }
}

int GetInto(Session& s, const ClientSettings& settings, const std::string& dest) {
    const CommandLine& line = s.line;
    const TransferStatus init = s.service->InitializeTransfer(
        line.partner, line.package,
        line.version.empty() ? TransferStatus::Uninitialized : line.version);
    if (init.transferId.empty() || init.state == TransferState::Unknown) {
        PrintError(s.err, init.error == TransferError::None ? TransferError::Internal : init.error,
                   init.errorCause);
        return ExitCodeFor(init.error == TransferError::None ? TransferError::Internal
                                                             : init.error);
    }
    const std::string& id = init.transferId;
    s.hold = s.home.Hold(id);
    s.home.SaveSettings(id, settings);
    s.out << "transfer " << id << " into " << dest << "\n" << std::flush;
    s.followedId = id;
    return Conclude(s, id, s.follower.Follow(id, dest), false);
}

int Get(Session& s, const ClientSettings& settings) {
    const CommandLine& line = s.line;
    const std::string dest = fs::absolute(line.dest).lexically_normal().string();
    const fs::path made = FirstMissingFolder(dest);
    boost::system::error_code created;
    fs::create_directories(dest, created);
    if (created) {
        s.err << "qrn: cannot create " << dest << ": " << created.message() << "\n";
        return ExitCodeFor(TransferError::FileAccess);
    }
    const int exitCode = GetInto(s, settings, dest);
    // Unless kept for a resume, a get that ended without its package leaves no empty folders.
    if (exitCode != 0 && (s.followedId.empty() || !s.home.IsStored(s.followedId))) {
        RemoveEmptyFolders(dest, made);
    }
    return exitCode;
}

int Resume(Session& s, const ClientSettings& settings) {
    const std::string& id = s.line.transferId;
    if (!HoldOrSay(s, id)) {
        return kExitFailed;
    }
    if (s.service->GetTransferStatus(id).state == TransferState::Unknown) {
        s.home.ForgetSettings(id);
        s.err << "qrn: no stored transfer " << id << "\n";
        return kExitFailed;
    }
    if (!s.settingsProblem.empty()) {
        // Defaults in their place would drop the keys the transfer was started with.
        s.err << "qrn: " << s.settingsProblem << "\n"
              << "qrn: transfer " << id
              << " is not resumed without the host and keys it was started with; cancel it "
                 "with: qrn cancel "
              << id << " (then get the package again)\n";
        return kExitSettings;
    }
    if (settings.host.empty()) {
        s.err << "qrn: the host of transfer " << id << " is not known here; pass --host\n";
        return kExitUsage;
    }
    const TransferStatus restored = s.service->RestoreTransfer(id);
    if (restored.state == TransferState::Unknown) {
        s.err << "qrn: no stored transfer " << id << "\n";
        return kExitFailed;
    }
    if (restored.error != TransferError::None) {
        PrintError(s.err, restored.error, restored.errorCause);
        s.err << "the transfer is kept; cancel it with: qrn cancel " << id << "\n";
        return ExitCodeFor(restored.error);
    }
    if (restored.state != TransferState::Initializing) {
        s.err << "qrn: transfer " << id << " cannot be resumed: it is " << StateName(restored.state)
              << "\n";
        return kExitFailed;
    }
    s.home.SaveSettings(id, settings);
    s.out << "transfer " << id << " into " << restored.destPath << "\n" << std::flush;
    s.followedId = id;
    return Conclude(s, id, s.follower.Follow(id, TransferStatus::Uninitialized), true);
}

// Polls a restored transfer until it leaves initialization (or has an error, or a signal
// arrives) and returns its status.
TransferStatus WaitWhileInitializing(Session& s, const std::string& id) {
    for (;;) {
        const TransferStatus status = s.service->GetTransferStatus(id);
        const bool initializing = status.state == TransferState::Initializing ||
                                  status.state == TransferState::InitializingPaused;
        if (!initializing || status.error != TransferError::None) return status;
        if (s.signals.Wait(static_cast<int>(Follower::kPollMillis)) > 0) return status;
    }
}

int Cancel(Session& s, const ClientSettings& settings) {
    const std::string& id = s.line.transferId;
    TransferService& service = *s.service;
    if (!HoldOrSay(s, id)) {
        return kExitFailed;
    }
    const TransferStatus status = service.GetTransferStatus(id);
    if (status.state == TransferState::Unknown && s.home.IsStored(id)) {
        // A record that cannot be read: the cancel removes it. Its folder and files are not
        // known, so nothing else is touched.
        service.CancelTransfer(id, false);
        if (s.home.IsStored(id)) {
            s.err << "qrn: the unreadable record of transfer " << id << " cannot be removed\n";
            return kExitFailed;
        }
        s.home.ForgetSettings(id);
        s.home.ForgetNodeStatistics(id);
        s.out << "removed the unreadable record of transfer " << id << "\n";
        if (s.line.deleteFiles) s.out << "its files are not known and were left in place\n";
        return 0;
    }
    if (status.state == TransferState::Unknown) {
        s.home.ForgetSettings(id);
        s.err << "qrn: no stored transfer " << id << "\n";
        return kExitFailed;
    }
    const bool stored =
        status.state == TransferState::Suspended && status.error == TransferError::None;
    if (stored && s.line.deleteFiles && settings.host.empty()) {
        s.err << "qrn: the host of transfer " << id << " is not known here; pass --host\n";
        return kExitUsage;
    }
    if (stored) {
        // A stored transfer only cancels once it runs again.
        service.RestoreTransfer(id);
    }
    if (stored && s.line.deleteFiles) {
        // Its files are those of its package, which the library deletes once it has read the
        // manifest again. A failure here leaves the transfer stored as it was.
        const TransferStatus initialized = WaitWhileInitializing(s, id);
        if (initialized.state != TransferState::Initialized) {
            if (initialized.error != TransferError::None) PrintError(s.err, initialized.error);
            s.err << "qrn: the files of transfer " << id
                  << " cannot be known now; nothing was canceled or deleted\n";
            service.SuspendTransfer(id);
            return initialized.error != TransferError::None ? ExitCodeFor(initialized.error)
                                                            : kExitFailed;
        }
    }
    service.CancelTransfer(id, s.line.deleteFiles);
    s.home.ForgetSettings(id);
    s.home.ForgetNodeStatistics(id);
    s.out << "canceled transfer " << id << "\n";
    if (s.line.deleteFiles) {
        s.out << "deleted its files from " << status.destPath << "\n";
    }
    return 0;
}

nlohmann::ordered_json ToJson(const TransferStatus& st, bool elsewhere) {
    nlohmann::ordered_json o;
    o["transferId"] = st.transferId;
    o["partnerId"] = st.partnerId;
    o["packageId"] = st.packageId;
    o["versionId"] = st.versionId;
    o["destPath"] = st.destPath;
    o["state"] = StateName(st.state);
    o["error"] = ErrorName(st.error);
    o["errorNumber"] = static_cast<int>(st.error);
    o["retryable"] = st.retryable;
    o["transferredBytes"] = st.transferredBytes;
    o["progressBytes"] = st.progressBytes;
    o["verifiedBytes"] = st.verifiedBytes;
    o["totalBytes"] = st.totalBytes;
    o["transferRate"] = st.transferRate;
    o["secondsRemaining"] = st.secondsRemaining;
    // The stored record of a transfer another process runs reads as Suspended here.
    o["runningElsewhere"] = elsewhere;
    return o;
}

// Paths and names are printed as they are; bytes that are no UTF-8 become U+FFFD.
std::string JsonText(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

int Status(Session& s) {
    std::vector<std::string> ids;
    if (!s.line.transferId.empty()) {
        ids.push_back(s.line.transferId);
    } else {
        ids = s.home.StoredTransferIds();
    }
    std::vector<TransferStatus> statuses;
    std::vector<bool> elsewhere;
    for (const auto& id : ids) {
        elsewhere.push_back(s.home.HeldElsewhere(id));
        statuses.push_back(s.service->GetTransferStatus(id));
    }
    const bool one = !s.line.transferId.empty();
    if (one && statuses.front().state == TransferState::Unknown) {
        s.err << "qrn: no stored transfer " << ids.front() << "\n";
        return kExitFailed;
    }
    if (s.line.json) {
        if (one) {
            s.out << JsonText(ToJson(statuses.front(), elsewhere.front()));
        } else {
            nlohmann::ordered_json array = nlohmann::ordered_json::array();
            for (std::size_t i = 0; i < statuses.size(); ++i) {
                array.push_back(ToJson(statuses[i], elsewhere[i]));
            }
            s.out << JsonText(array);
        }
        s.out << "\n";
        return 0;
    }
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        const TransferStatus& st = statuses[i];
        s.out << st.transferId << "  "
              << (elsewhere[i] ? std::string("Running (another process)") : StateName(st.state))
              << "  " << st.partnerId << "/" << st.packageId << "/" << st.versionId << "  "
              << st.destPath;
        if (st.error != TransferError::None) s.out << "  error " << ErrorName(st.error);
        s.out << "\n";
    }
    return 0;
}

int Verify(Session& s) {
    const CommandLine& line = s.line;
    const std::string dest = fs::absolute(line.dest).lexically_normal().string();
    if (!fs::is_directory(dest)) {
        s.err << "qrn: " << dest << " is not a folder\n";
        return kExitFailed;
    }
    const TransferStatus init = s.service->InitializeVerifyTransfer(
        line.partner, line.package,
        line.version.empty() ? TransferStatus::Uninitialized : line.version);
    if (init.transferId.empty() || init.state == TransferState::Unknown) {
        const TransferError error =
            init.error == TransferError::None ? TransferError::Internal : init.error;
        PrintError(s.err, error, init.errorCause);
        return ExitCodeFor(error);
    }
    const FollowOutcome outcome = s.follower.Follow(init.transferId, dest);
    s.renderer.BreakLine();
    const TransferStatus& status = outcome.status;
    if (outcome.signal != 0) {
        s.service->CancelTransfer(init.transferId, false);
        s.err << "qrn: verification interrupted\n";
        return kExitSignaled;
    }
    if (status.state == TransferState::Completed) {
        s.renderer.Finish(status);
        s.out << "verified " << dest << ": every file matches the package\n";
        return 0;
    }
    if (status.error != TransferError::None) {
        PrintError(s.err, status.error, status.errorCause);
        return ExitCodeFor(status.error);
    }
    s.err << "qrn: verification ended " << StateName(status.state) << "\n";
    return kExitFailed;
}

int Nodes(Session& s) {
    const std::string& id = s.line.transferId;
    // The running process keeps them; this one has them only for its own transfers.
    std::string json = s.service->GetNodeStatistics(id);
    if (json == "[]") {
        json = s.home.LoadNodeStatistics(id).value_or("");
    }
    if (json.empty()) {
        s.err << "qrn: no node statistics recorded for transfer " << id << "\n";
        return kExitFailed;
    }
    if (s.line.json) {
        s.out << json;
        if (json.back() != '\n') s.out << "\n";
        return 0;
    }
    const auto table = NodeStatisticsTable(json);
    if (!table) {
        s.err << "qrn: the node statistics of transfer " << id << " cannot be read\n";
        return kExitFailed;
    }
    s.out << *table;
    return 0;
}

int RunCommand(Session& session, const ClientSettings& settings) {
    const std::string& command = session.line.command;
    if (command == "get") return Get(session, settings);
    if (command == "resume") return Resume(session, settings);
    if (command == "cancel") return Cancel(session, settings);
    if (command == "status") return Status(session);
    if (command == "verify") return Verify(session);
    if (command == "nodes") return Nodes(session);
    session.err << "qrn: unknown command '" << command << "'\n";
    return kExitUsage;
}

}  // namespace

int RunClient(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
              const std::function<void(int)>& end) {
    CommandLine line;
    try {
        line = ParseCommandLine(args);
    } catch (const UsageError& e) {
        // One line, so that it is what stays on the screen.
        err << "qrn: " << e.what() << "\nsee 'qrn --help'\n";
        return kExitUsage;
    }
    if (line.command == "help") {
        out << UsageText();
        return 0;
    }
    if (line.command == "version") {
        out << "qrn " << kLibraryVersion << "\n";
        return 0;
    }
    try {
        const ClientHome home(line.home, !OnlyLooks(line));
        // Commands that only look change nothing, leftovers included.
        if (!OnlyLooks(line)) home.RemoveLeftovers();
        home.MakeLibraryRoot();
        ClientSettings settings;
        std::string settingsProblem;
        if (!line.transferId.empty()) {
            try {
                if (auto saved = home.LoadSettings(line.transferId)) {
                    settings = *saved;
                } else {
                    settingsProblem = "the settings file " +
                                      home.SettingsFile(line.transferId) + " does not exist";
                }
            } catch (const SettingsError& e) {
                settingsProblem = e.what();
            }
        }
        settings.MergeFrom(line.settings);
        Session session(line, home, settings, settingsProblem, out, err);
        const int status = RunCommand(session, settings);
        if (end) {
            // Once the service has shut down, nothing of the run is left unwritten or unsent:
            // its destructor and those of the session would only free memory, close idle
            // connections and join idle threads, which the end of the process does at once.
            session.service->Shutdown();
            end(status);
        }
        return status;
    } catch (const std::exception& e) {
        err << "qrn: " << e.what() << "\n";
        return kExitFailed;
    }
}

}  // namespace qrn::cli
