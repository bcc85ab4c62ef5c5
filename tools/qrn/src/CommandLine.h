#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qrn::cli {

// The largest --max-validity, in days: ten years.
inline constexpr std::uint64_t kMaxValidityDays = 3650;

// A command line that cannot be run; the message says why, for the person who typed it.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The settings that differ from user to user and are kept with a transfer (all but
// `allowDowngrade`), so that a later `resume` reaches the same hosts with the same keys and
// limits. Empty or 0 means "not given".
struct ClientSettings {
    std::string host;  // manifest host, HOST[:PORT]
    // "http" or "https" for the manifest host, the nodes, the geolocation and the analytics;
    // given as the scheme of --host. Empty: http.
    std::string urlScheme;
    // PEM bundle of trusted certificate authorities (absolute); empty: the system's store.
    std::string caFile;
    std::string geolocationUrl;
    std::uint64_t threads = 0;
    std::vector<std::string> publicKeys;  // base64 Ed25519
    std::string logDir;
    std::string analyticsEventsHost;
    std::string analyticsTransferHost;
    // Accept a signed package manifest older than one already accepted. Given on the command
    // line for that command only: never saved.
    bool allowDowngrade = false;
    // Content nodes a node list may name.
    std::uint64_t maxNodes = 0;
    // Days a signed package manifest may stay valid at most; one without an expiry is refused.
    std::uint64_t maxValidityDays = 0;

    // Every field given in `overrides` replaces this one's.
    void MergeFrom(const ClientSettings& overrides);
};

// One parsed invocation: `qrn COMMAND [ID] [options]`.
struct CommandLine {
    std::string command;  // get, resume, cancel, status, verify, nodes or help
    std::string transferId;
    std::string home;  // the client's own folder; empty: $QRN_HOME, else the default
    ClientSettings settings;
    std::string partner;
    std::string package;
    std::string version;  // empty: the current version
    std::string dest;
    bool deleteFiles = false;
    bool json = false;
};

// Parses and checks the arguments after the program name. Throws UsageError. Thread-safe.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// The help text, ending with a line feed.
std::string UsageText();

// Transfer ids are made by the library: 32 lower-case hexadecimal digits. Anything else is
// refused before it reaches a file name.
bool IsTransferId(const std::string& id);

}  // namespace qrn::cli
