#include "ClientHome.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <boost/filesystem.hpp>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qrn/common/StandardFolders.h"
#include "qrn/file/DurableReplace.h"
#include "qrn/manifest/Ed25519.h"

namespace fs = boost::filesystem;

namespace qrn::cli {
namespace {

const char kTransfersFolder[] = "transfers";
const char kLogsFolder[] = "logs";
const char kSettingsFolder[] = "settings";
const char kNodesFolder[] = "nodes";
const char kManifestSerialsFile[] = "manifest-serials.json";

// The largest settings file read: a few hundred bytes are written.
constexpr std::size_t kMaxSettingsBytes = 1 << 20;

// Why the settings file at `path` is refused; the caller adds how to recover.
[[noreturn]] void Refuse(const std::string& path, const std::string& why) {
    throw SettingsError("the settings file " + path + " " + why);
}

// The text at `key`; "" when missing. Any other type than text is damage.
std::string OptionalText(const nlohmann::json& object, const char* key, const std::string& path) {
    const auto value = object.find(key);
    if (value == object.end()) return {};
    if (!value->is_string()) Refuse(path, "is damaged: \"" + std::string(key) + "\" is not text");
    return value->get<std::string>();
}

// 0 when absent.
std::uint64_t OptionalNumber(const nlohmann::json& object, const char* key, std::uint64_t max,
                             const std::string& path) {
    const auto value = object.find(key);
    if (value == object.end()) return 0;
    if (!value->is_number_unsigned() || value->get<std::uint64_t>() > max) {
        Refuse(path, "is damaged: \"" + std::string(key) + "\" is not a number from 0 to " +
                         std::to_string(max));
    }
    return value->get<std::uint64_t>();
}

// Every field the client has ever written read with its type, the host and keys required: a
// settings file that lost what the transfer was started with must never read as "no keys".
ClientSettings ParseSettings(const std::string& text, const std::string& path) {
    const nlohmann::json object = nlohmann::json::parse(text, nullptr, false);
    if (object.is_discarded()) Refuse(path, "is damaged: it is not complete JSON");
    if (!object.is_object()) Refuse(path, "is damaged: it is not a JSON object");
    ClientSettings s;
    if (!object.contains("host")) Refuse(path, "is damaged: it has no \"host\"");
    s.host = OptionalText(object, "host", path);
    const auto keys = object.find("publicKeys");
    if (keys == object.end()) Refuse(path, "is damaged: it has no \"publicKeys\"");
    if (!keys->is_array()) Refuse(path, "is damaged: \"publicKeys\" is not a list");
    for (const auto& key : *keys) {
        if (!key.is_string() || !ed25519::IsPublicKey(key.get<std::string>())) {
            Refuse(path,
                   "is damaged: \"publicKeys\" holds something that is not an Ed25519 "
                   "public key");
        }
        s.publicKeys.push_back(key.get<std::string>());
    }
    s.urlScheme = OptionalText(object, "urlScheme", path);
    if (!s.urlScheme.empty() && s.urlScheme != "http" && s.urlScheme != "https") {
        Refuse(path, "is damaged: \"urlScheme\" is neither http nor https");
    }
    s.caFile = OptionalText(object, "caFile", path);
    s.geolocationUrl = OptionalText(object, "geolocationUrl", path);
    s.threads = OptionalNumber(object, "threads", 256, path);
    s.logDir = OptionalText(object, "logDir", path);
    s.analyticsEventsHost = OptionalText(object, "analyticsEventsHost", path);
    s.analyticsTransferHost = OptionalText(object, "analyticsTransferHost", path);
    s.maxNodes = OptionalNumber(object, "maxNodes", 1000000, path);
    s.maxValidityDays = OptionalNumber(object, "maxValidityDays", kMaxValidityDays, path);
    // "allowDowngrade", written by earlier versions, is not read: it held for one get only.
    return s;
}

}  // namespace

ClientHome::ClientHome(const std::string& given, bool create) {
    std::string chosen = given;
    std::string appData;  // set when the folder is the default one below it
    if (chosen.empty()) {
        const char* env = std::getenv("QRN_HOME");
        if (env && *env) chosen = env;
    }
    if (chosen.empty()) {
        const std::string data = GetApplicationDataPath(ResourceDomain::User);
        if (data.empty()) {
            throw std::runtime_error("no home folder: set QRN_HOME or pass --home");
        }
        chosen = data + "/qrn-cli";
        appData = data;
    }
    try {
        folder = fs::absolute(chosen).lexically_normal().string();
        if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        if (!create) return;
        // Made private, as data folders of the user are, rather than with the umask's mode.
        if (!appData.empty()) MakePrivateFolders(folder);
        fs::create_directories(folder);
        fs::create_directories(folder + "/" + kSettingsFolder);
        fs::create_directories(folder + "/" + kNodesFolder);
        // The library opens its files below "/" refusing every link on the way (see
        // MakeLibraryRoot): a home reached through links is named by its own path, once.
        folder = fs::canonical(folder).string();
    } catch (const fs::filesystem_error& e) {
        throw std::runtime_error("cannot create the client folder " + chosen + ": " +
                                 e.code().message());
    } catch (const std::system_error& e) {
        throw std::runtime_error("cannot create the client folder " + chosen + ": " +
                                 e.code().message());
    }
}

void ClientHome::MakeLibraryRoot() const {
    // The library keeps its folders below the root and refuses paths that leave it; with "/"
    // every absolute folder is below it, so the logs may go anywhere the user says.
    setenv("XDG_DATA_HOME", "/", 1);
}

TransferConfig ClientHome::Config(const ClientSettings& s) const {
    TransferConfig config;
    config.manifestHost = s.host;
    config.urlScheme = s.urlScheme.empty() ? "http" : s.urlScheme;
    config.caFile = s.caFile;
    config.geolocationUrl = s.geolocationUrl.empty()
                                ? config.urlScheme + "://" + s.host + "/geo-location"
                                : s.geolocationUrl;
    // Relative to the library's root, "/" (see MakeLibraryRoot).
    config.transfersPath = (fs::path(folder) / kTransfersFolder).relative_path().string();
    config.logsPath = s.logDir.empty()
                          ? (fs::path(folder) / kLogsFolder).relative_path().string()
                          : fs::weakly_canonical(fs::absolute(s.logDir)).relative_path().string();
    config.analyticsEventsHost = s.analyticsEventsHost;
    config.analyticsTransferHost = s.analyticsTransferHost;
    if (s.threads != 0) {
        config.transferThreads = s.threads;
        config.workflowConcurrency = s.threads;
        config.maxParallelWorks = 2 * s.threads;
    }
    config.publicEdKeys = s.publicKeys;
    config.manifestSerialsPath = (fs::path(folder) / kManifestSerialsFile).string();
    config.allowDowngrade = s.allowDowngrade;
    if (s.maxNodes != 0) config.maxNodes = s.maxNodes;
    config.maxManifestValidity = s.maxValidityDays * 24 * 60 * 60;
    // A finished command waits a second at most for a stalled analytics endpoint.
    config.analyticsShutdownGrace = 1000;
    // A short window, so that a rate and a time remaining show after a few seconds.
    config.rateWindow = 2;
    return config;
}

std::string ClientHome::SettingsFile(const std::string& transferId) const {
    return folder + "/" + kSettingsFolder + "/" + transferId + ".json";
}

void ClientHome::SaveSettings(const std::string& transferId, const ClientSettings& s) const {
    nlohmann::json object;
    object["host"] = s.host;
    object["urlScheme"] = s.urlScheme;
    object["caFile"] = s.caFile;
    object["geolocationUrl"] = s.geolocationUrl;
    object["threads"] = s.threads;
    object["publicKeys"] = s.publicKeys;
    object["logDir"] =
        s.logDir.empty() ? std::string() : fs::absolute(s.logDir).lexically_normal().string();
    object["analyticsEventsHost"] = s.analyticsEventsHost;
    object["analyticsTransferHost"] = s.analyticsTransferHost;
    object["maxNodes"] = s.maxNodes;
    object["maxValidityDays"] = s.maxValidityDays;
    // Not `allowDowngrade`: it holds for the one command it was given with.
    try {
        file::ReplaceFileDurably(
            SettingsFile(transferId),
            object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    } catch (const std::system_error& e) {
        throw std::runtime_error(e.what());
    }
}

std::optional<ClientSettings> ClientHome::LoadSettings(const std::string& transferId) const {
    const std::string path = SettingsFile(transferId);
    boost::system::error_code error;
    const auto status = fs::symlink_status(path, error);
    if (status.type() == fs::file_not_found) return std::nullopt;
    if (error) Refuse(path, "cannot be read: " + error.message());
    if (status.type() != fs::regular_file) Refuse(path, "is not a regular file");
    std::ifstream in(path, std::ios::binary);
    std::string text(kMaxSettingsBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad() || (!in && !in.eof())) Refuse(path, "cannot be read");
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxSettingsBytes) Refuse(path, "is damaged: it is far too large");
    return ParseSettings(text, path);
}

void ClientHome::ForgetSettings(const std::string& transferId) const {
    boost::system::error_code ignored;
    fs::remove(SettingsFile(transferId), ignored);
    // Called by the holder, once the transfer is gone from the store.
    fs::remove(LockFile(transferId), ignored);
}

std::string ClientHome::NodesFile(const std::string& transferId) const {
    return folder + "/" + kNodesFolder + "/" + transferId + ".json";
}

void ClientHome::SaveNodeStatistics(const std::string& transferId, const std::string& json) const {
    file::ReplaceFileDurably(NodesFile(transferId), json);
}

std::optional<std::string> ClientHome::LoadNodeStatistics(const std::string& transferId) const {
    std::ifstream in(NodesFile(transferId));
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void ClientHome::ForgetNodeStatistics(const std::string& transferId) const {
    boost::system::error_code ignored;
    fs::remove(NodesFile(transferId), ignored);
}

TransferHold& TransferHold::operator=(TransferHold&& other) noexcept {
    if (this != &other) {
        if (fd >= 0) close(fd);
        fd = std::exchange(other.fd, -1);
    }
    return *this;
}

TransferHold::~TransferHold() {
    if (fd >= 0) close(fd);  // closing releases the lock
}

std::string ClientHome::LockFile(const std::string& transferId) const {
    return folder + "/" + kSettingsFolder + "/" + transferId + ".lock";
}

bool ClientHome::HeldElsewhere(const std::string& transferId) const {
    const int fd = open(LockFile(transferId).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool held = flock(fd, LOCK_SH | LOCK_NB) != 0;
    close(fd);
    return held;
}

TransferHold ClientHome::Hold(const std::string& transferId) const {
    const std::string path = LockFile(transferId);
    // RemoveLeftovers deletes a lock file it holds: a lock taken on a file deleted meanwhile
    // holds nothing, so the open is made again.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            throw std::runtime_error("cannot open " + path);
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            return TransferHold();
        }
        struct stat held {};
        struct stat named {};
        if (fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            return TransferHold(fd);
        }
        close(fd);
    }
    throw std::runtime_error("cannot hold " + path + ": it keeps being replaced");
}

void ClientHome::RemoveLeftovers() const {
    // The transfers named by a leftover: settings, locks and temporary files of every kind.
    std::set<std::string> ids;
    const auto collect = [&](const char* subfolder) {
        boost::system::error_code error;
        for (fs::directory_iterator it(folder + "/" + subfolder, error), end; !error && it != end;
             it.increment(error)) {
            const std::string name = it->path().filename().string();
            const std::string id = name.substr(0, name.find('.'));
            if (IsTransferId(id)) ids.insert(id);
        }
    };
    collect(kSettingsFolder);
    collect(kTransfersFolder);
    collect(kNodesFolder);
    for (const auto& id : ids) {
        const TransferHold hold = Hold(id);
        if (!hold) continue;  // a live process runs it, and may be writing any of them
        // Written aside and renamed by a holder: while held here, nobody is writing them.
        const std::string record = folder + "/" + kTransfersFolder + "/" + id + ".json.";
        std::vector<fs::path> temporaries;
        boost::system::error_code error;
        for (fs::directory_iterator it(folder + "/" + kTransfersFolder, error), end;
             !error && it != end; it.increment(error)) {
            if (it->path().string().rfind(record, 0) == 0 && it->path().extension() == ".tmp") {
                temporaries.push_back(it->path());
            }
        }
        boost::system::error_code ignored;
        for (const auto& path : temporaries) fs::remove(path, ignored);
        fs::remove(SettingsFile(id) + ".tmp", ignored);
        fs::remove(NodesFile(id) + ".tmp", ignored);
        if (!IsStored(id)) {
            // Never stored, so never resumable: killed before its start wrote the record.
            fs::remove(SettingsFile(id), ignored);
            fs::remove(LockFile(id), ignored);
        }
    }
}

bool ClientHome::IsStored(const std::string& transferId) const {
    boost::system::error_code ignored;
    return fs::is_regular_file(folder + "/" + kTransfersFolder + "/" + transferId + ".json",
                               ignored);
}

std::vector<std::string> ClientHome::StoredTransferIds() const {
    std::vector<std::string> ids;
    boost::system::error_code error;
    for (fs::directory_iterator it(folder + "/" + kTransfersFolder, error), end;
         !error && it != end; it.increment(error)) {
        const fs::path& p = it->path();
        if (p.extension() == ".json" && IsTransferId(p.stem().string())) {
            ids.push_back(p.stem().string());
        }
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

}  // namespace qrn::cli
