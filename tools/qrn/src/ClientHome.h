#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "qrn/common/TransferConfig.h"

#include "CommandLine.h"

namespace qrn::cli {

// A transfer's settings file exists but cannot be used; the message names the file and why.
class SettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An exclusive hold on one transfer among the client processes of one folder, so that two
// processes never run (and write the files of) the same transfer. Released when destroyed or
// when the process ends. Move-only.
class TransferHold {
public:
    TransferHold() = default;
    explicit TransferHold(int fd) : fd(fd) {}
    TransferHold(TransferHold&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    TransferHold& operator=(TransferHold&& other) noexcept;
    ~TransferHold();

    explicit operator bool() const { return fd >= 0; }

private:
    int fd = -1;
};

// The client's own folder: the library's stored transfers ("transfers"), its logs ("logs") and
// the settings each transfer was started with ("settings"), so that a later invocation can
// continue it, and the node statistics of each transfer's latest run ("nodes"). Not thread-safe:
// used by the main thread.
class ClientHome {
public:
    // `folder`, else $QRN_HOME, else "qrn-cli" in the user's application-data folder. Throws
    // std::runtime_error when there is none or, with `create`, it cannot be created. Without
    // `create` nothing is made: for commands that only look.
    explicit ClientHome(const std::string& folder, bool create = true);

    // Absolute.
    const std::string& Folder() const { return folder; }

    // Points the library's application-data root, below which it keeps transfers and logs, at
    // "/", so that the configuration can name any folder. Changes the process environment: call
    // before any thread starts.
    void MakeLibraryRoot() const;

    // A configuration for these settings: hosts, threads, keys, folders; analytics endpoints
    // without a host stay off (their posts fail at once, without a connection).
    TransferConfig Config(const ClientSettings& settings) const;

    // Where the settings of the transfer are kept.
    std::string SettingsFile(const std::string& transferId) const;
    // Replaces the file durably; throws std::runtime_error naming it.
    void SaveSettings(const std::string& transferId, const ClientSettings& settings) const;
    // None when no file was saved. A file that cannot be read, is not a file, or does not hold
    // every field with its type throws SettingsError: never read as "no settings".
    std::optional<ClientSettings> LoadSettings(const std::string& transferId) const;
    void ForgetSettings(const std::string& transferId) const;

    // The node statistics (a JSON array) of the transfer's latest run, kept after it ends.
    void SaveNodeStatistics(const std::string& transferId, const std::string& json) const;
    std::optional<std::string> LoadNodeStatistics(const std::string& transferId) const;
    void ForgetNodeStatistics(const std::string& transferId) const;

    // Holds the transfer for this process; empty when another process holds it.
    TransferHold Hold(const std::string& transferId) const;
    // Removes what runs killed at the wrong moment left behind: the settings and lock of a
    // transfer that was never stored, and the temporary files of records, settings and node
    // statistics. Only transfers no live process holds are touched, each while held here.
    void RemoveLeftovers() const;
    // Whether another process holds the transfer now. Leaves no file behind.
    bool HeldElsewhere(const std::string& transferId) const;

    // Whether the library holds a record of the transfer here (readable or not).
    bool IsStored(const std::string& transferId) const;
    // The ids of the transfers the library has stored here, sorted.
    std::vector<std::string> StoredTransferIds() const;

private:
    std::string NodesFile(const std::string& transferId) const;
    std::string LockFile(const std::string& transferId) const;

    std::string folder;
};

}  // namespace qrn::cli
