/*
 * Turns the client's arguments into a CommandLine and holds the usage text. ParseCommandLine lets
 * Boost split the arguments, looks the command up in the Commands table to see which options and
 * how many ids it takes, and only then copies and checks the values; bad input ends in a
 * UsageError. In the settings an empty text, an empty list or 0 stands for "not given", and
 * MergeFrom relies on that to lay one set of settings over another.
 */
#include "CommandLine.h"

#include <algorithm>
#include <map>
#include <set>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/filesystem.hpp>
#include <boost/program_options.hpp>
#include <unistd.h>

#include "qrn/manifest/Ed25519.h"

#include "ErrorText.h"

namespace fs = boost::filesystem;
namespace po = boost::program_options;

namespace qrn::cli {
namespace {

// Options each command accepts besides --home, and whether it takes a transfer id.
struct CommandSpec {
    // Must be given and not empty. The check reads each as a string, so only options declared with
    // a string value can be listed here.
    std::set<std::string> required;
    std::set<std::string> optional;
    // The least and the most transfer ids: 1 and 1 demand one, 0 and 1 make it optional, 0 and 0
    // forbid it.
    int minIds = 0;
    int maxIds = 0;
};

// The options that fill ClientSettings. A new one also has to be declared and copied in
// ParseCommandLine, merged in MergeFrom, and written and read back by ClientHome if it is to be
// kept for resume.
const std::set<std::string> kSettings = {"host",
                                         "geolocation-url",
                                         "threads",
                                         "public-key",
                                         "log-dir",
                                         "analytics-events-host",
                                         "analytics-transfer-host",
                                         "ca-file",
                                         "max-nodes",
                                         "max-validity"};

// Takes the first set by value: the copy grows and kSettings stays as it is.
std::set<std::string> Union(std::set<std::string> a, const std::set<std::string>& b) {
    a.insert(b.begin(), b.end());
    return a;
}

// Built once, at the first call, and returned by reference. The lookup compares an iterator from
// one call with end() from another, which is valid only because both come from the same map.
const std::map<std::string, CommandSpec>& Commands() {
    static const std::map<std::string, CommandSpec> commands = {
        // --allow-downgrade is no setting: it holds for the command it is given with only.
        {"get",
         {{"host", "partner", "package", "dest"},
          Union(kSettings, {"version", "allow-downgrade"}),
          0,
          0}},
        {"resume", {{}, Union(kSettings, {"allow-downgrade"}), 1, 1}},
        {"cancel", {{}, Union(kSettings, {"delete", "allow-downgrade"}), 1, 1}},
        {"status", {{}, Union(kSettings, {"json"}), 0, 1}},
        {"verify",
         {{"host", "partner", "package", "dest"},
          Union(kSettings, {"version", "allow-downgrade"}),
          0,
          0}},
        {"nodes", {{}, Union(kSettings, {"json"}), 1, 1}},
        {"help", {{}, {}, 0, 0}},
    };
    return commands;
}

// A host name with an optional port: no scheme, path or spaces.
bool IsHost(const std::string& host) {
    return !host.empty() && host.find_first_of("/?# \t\r\n@") == std::string::npos;
}

// --host as HOST[:PORT] or as http://HOST[:PORT] or https://HOST[:PORT]: the host, and the
// scheme when one was given.
void ParseHost(const std::string& text, std::string& host, std::string& scheme) {
    const auto separator = text.find("://");
    host = text;
    scheme.clear();
    if (separator != std::string::npos) {
        scheme = boost::algorithm::to_lower_copy(text.substr(0, separator));
        host = text.substr(separator + 3);
        if (scheme != "http" && scheme != "https") {
            throw UsageError("--host: the scheme \"" + scheme +
                             "\" is not supported; use http:// or https://");
        }
    }
    // Checked after the scheme is cut off, whose slashes would fail the test. A path after the
    // host still has its slash here and is refused.
    if (!IsHost(host)) {
        throw UsageError("--host takes HOST[:PORT] or https://HOST[:PORT], without a path");
    }
}

}  // namespace

// Lays the values given in `o` over these. With 8 threads here, 0 in `o` keeps 8 and 4 replaces
// it. A value can thus be replaced but not cleared this way.
void ClientSettings::MergeFrom(const ClientSettings& o) {
    if (!o.host.empty()) host = o.host;
    if (!o.urlScheme.empty()) urlScheme = o.urlScheme;
    if (!o.caFile.empty()) caFile = o.caFile;
    if (!o.geolocationUrl.empty()) geolocationUrl = o.geolocationUrl;
    if (o.threads != 0) threads = o.threads;
    // The list is replaced as a whole, not extended: keys held here before are no longer accepted
    // unless they are given again.
    if (!o.publicKeys.empty()) publicKeys = o.publicKeys;
    if (!o.logDir.empty()) logDir = o.logDir;
    if (!o.analyticsEventsHost.empty()) analyticsEventsHost = o.analyticsEventsHost;
    if (!o.analyticsTransferHost.empty()) analyticsTransferHost = o.analyticsTransferHost;
    // Can only be switched on here; false in `o` is the same as not given.
    if (o.allowDowngrade) allowDowngrade = true;
    if (o.maxNodes != 0) maxNodes = o.maxNodes;
    if (o.maxValidityDays != 0) maxValidityDays = o.maxValidityDays;
}

// ClientHome builds file names from ids and finds the id again by cutting a name at its first dot.
// Digits and a to f alone keep dots and slashes out of those names, and refusing capitals leaves
// one spelling for each id.
bool IsTransferId(const std::string& id) {
    return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Walks the error numbers from 1 to kLastTransferError and takes codes, names and messages from
// the shared functions, so the help follows them without a second list.
std::string ExitStatusList() {
    std::string list;
    for (int number = 1; number <= kLastTransferError; ++number) {
        const auto error = static_cast<TransferError>(number);
        const std::string name = ErrorName(error);
        // Numbers no error has (a gap left by a withdrawn one) are named by number only.
        if (name.rfind("Error", 0) == 0) continue;
        // Reached only by names that do not begin with "Error"; an error whose real name began
        // that way would be missing from the help.
        list += "  " + std::to_string(ExitCodeFor(error)) + "   " + name + ": " +
                ErrorMessage(error) + "\n";
    }
    return list;
}

// Written by hand apart from the error lines: a change to the command table, to an option or to a
// default has to be repeated here.
std::string UsageText() {
    return "usage: qrn COMMAND [ID] [options]\n"
           "       qrn --help | -h      this text\n"
           "       qrn --version | -V   the program's version\n"
           "\n"
           "commands:\n"
           "  get --host HOST[:PORT] --partner P --package K --dest DIR [--version V]\n"
           "                     transfer a package into DIR and follow it\n"
           "  resume ID          continue a suspended transfer\n"
           "  cancel ID [--delete]\n"
           "                     cancel a transfer; --delete also removes its files\n"
           "  status [ID] [--json]\n"
           "                     the stored transfers, or one transfer\n"
           "  verify --host HOST[:PORT] --partner P --package K --dest DIR [--version V]\n"
           "                     check a package already in DIR against its checksums\n"
           "  nodes ID [--json]  the content nodes of a transfer's latest run, with their\n"
           "                     statistics\n"
           "\n"
           "HOST may be given as https://HOST[:PORT]: then the manifest host, the content nodes,\n"
           "the geolocation and the analytics are all reached over https, with certificates\n"
           "and host names verified (http://HOST[:PORT] is the same as HOST[:PORT]).\n"
           "\n"
           "settings (kept with a transfer for resume):\n"
           "  --ca-file PATH             PEM bundle of the certificate authorities trusted for\n"
           "                             https (default: the system's store)\n"
           "  --geolocation-url URL      default: http(s)://HOST/geo-location\n"
           "  --threads N                transfer threads\n"
           "  --max-nodes N              content nodes a node list may name (default 256); a\n"
           "                             longer list is refused\n"
           "  --public-key BASE64        trusted Ed25519 publisher key (repeatable); with one,\n"
           "                             only packages whose manifest and node list it signed\n"
           "                             are accepted, and as current only the version the\n"
           "                             publisher published as current\n"
           "  --max-validity DAYS        refuse signed manifests that never expire or stay\n"
           "                             valid for longer than DAYS (default: no bound)\n"
           "  --log-dir DIR              default: HOME/logs\n"
           "  --analytics-events-host H  each analytics endpoint is off unless its host is given\n"
           "  --analytics-transfer-host H\n"
           "  --home DIR                 the client's folder (or $QRN_HOME)\n"
           "\n"
           "for this command only (get, resume, cancel, verify; never kept):\n"
           "  --allow-downgrade          accept a signed manifest older than one accepted before\n"
           "\n"
           "exit status:\n"
           "  0    completed\n"
           "  1    canceled, or failed to start\n"
           "  2    bad usage\n"
           "  3    the settings a transfer was started with cannot be read (resume)\n" +
           ExitStatusList() +
           "  130  suspended by a signal (qrn resume ID goes on)\n";
}

// Checks from the general to the particular: syntax, help, command, accepted options, required
// options, ids, then single values. Later steps count on the earlier ones, so the order matters.
CommandLine ParseCommandLine(const std::vector<std::string>& args) {
    po::options_description options;
    // clang-format off
    options.add_options()
        ("command", po::value<std::string>())
        ("id", po::value<std::vector<std::string>>())
        ("home", po::value<std::string>())
        ("host", po::value<std::string>())
        ("ca-file", po::value<std::string>())
        ("partner", po::value<std::string>())
        ("package", po::value<std::string>())
        ("version", po::value<std::string>())
        ("dest", po::value<std::string>())
        ("geolocation-url", po::value<std::string>())
        ("threads", po::value<std::uint64_t>())
        ("max-nodes", po::value<std::uint64_t>())
        ("max-validity", po::value<std::uint64_t>())
        ("public-key", po::value<std::vector<std::string>>())
        ("log-dir", po::value<std::string>())
        ("analytics-events-host", po::value<std::string>())
        ("analytics-transfer-host", po::value<std::string>())
        ("delete", po::bool_switch())
        ("allow-downgrade", po::bool_switch())
        ("json", po::bool_switch())
        ("help,h", po::bool_switch());
    // clang-format on
    po::positional_options_description positional;
    // The first bare word is the command and the rest, without limit, are ids. A surplus id thus
    // reaches the count check below and gets its message instead of the parser's.
    positional.add("command", 1).add("id", -1);

    // Alone, --version (-V) asks for the program's own; after a command it names a package's.
    if (args.size() == 1 && (args[0] == "--version" || args[0] == "-V")) {
        // Answered before the parser runs: it knows --version only with a value and -V not at all.
        CommandLine line;
        line.command = "version";
        return line;
    }
    po::variables_map vm;
    try {
        // unix_style contains allow_guessing, and the exclusive or takes it out. Otherwise an
        // abbreviation such as --pack would be accepted for --package.
        po::store(
            po::command_line_parser(args)
                .options(options)
                .positional(positional)
                .style(po::command_line_style::unix_style ^ po::command_line_style::allow_guessing)
                .run(),
            vm);
        po::notify(vm);
    } catch (const po::error& e) {
        // Unknown options, missing values, texts that are not numbers and single options given
        // twice all arrive here.
        throw UsageError(e.what());
    }

    CommandLine line;
    line.command = vm.count("command") ? vm["command"].as<std::string>() : "";
    // A switch has the default false, so it can be read without asking whether it was given. Help
    // is settled before the command is checked: "get --help" works without the required options.
    if (vm["help"].as<bool>() || line.command == "help" || line.command == "--help") {
        line.command = "help";
        return line;
    }
    if (line.command.empty()) {
        throw UsageError("no command given");
    }
    const auto found = Commands().find(line.command);
    if (found == Commands().end()) {
        throw UsageError("unknown command '" + line.command + "'");
    }
    const CommandSpec& spec = found->second;
    for (const auto& [name, value] : vm) {
        if (name == "command" || name == "id" || name == "home" || name == "help") continue;
        // The switches are in the map even when nobody typed them. Without this line "get" would
        // be refused for a --json that was never given.
        if (value.defaulted()) continue;
        if (!spec.required.count(name) && !spec.optional.count(name)) {
            throw UsageError("'" + line.command + "' does not take --" + name);
        }
    }
    for (const auto& name : spec.required) {
        // An empty value, as in --dest "", counts as missing.
        if (!vm.count(name) || vm[name].as<std::string>().empty()) {
            throw UsageError("'" + line.command + "' needs --" + name);
        }
    }
    const auto ids =
        vm.count("id") ? vm["id"].as<std::vector<std::string>>() : std::vector<std::string>();
    // Also catches a missing id. The message knows only "no id" and "one id", which fits the table
    // as long as maxIds is 0 or 1.
    if (static_cast<int>(ids.size()) < spec.minIds || static_cast<int>(ids.size()) > spec.maxIds) {
        throw UsageError(spec.maxIds == 0 ? "'" + line.command + "' takes no transfer id"
                                          : "'" + line.command + "' takes one transfer id");
    }
    // No id is left only where the table allows it, as for "status", and transferId then stays
    // empty.
    if (!ids.empty()) {
        line.transferId = ids.front();
        if (!IsTransferId(line.transferId)) {
            throw UsageError("'" + line.transferId +
                             "' is not a transfer id (32 lower-case hexadecimal digits)");
        }
    }

    // Reading an absent option as a string would throw, so it is counted first. The empty text
    // returned instead is what MergeFrom takes as "not given".
    auto text = [&vm](const char* name) {
        return vm.count(name) ? vm[name].as<std::string>() : std::string();
    };
    line.home = text("home");
    line.partner = text("partner");
    line.package = text("package");
    line.version = text("version");
    line.dest = text("dest");
    line.deleteFiles = vm["delete"].as<bool>();
    line.json = vm["json"].as<bool>();
    ClientSettings& s = line.settings;
    s.host = text("host");
    s.geolocationUrl = text("geolocation-url");
    // Kept as typed; ClientHome makes it absolute when it saves or uses the settings.
    s.logDir = text("log-dir");
    s.analyticsEventsHost = text("analytics-events-host");
    s.analyticsTransferHost = text("analytics-transfer-host");
    if (vm.count("public-key")) s.publicKeys = vm["public-key"].as<std::vector<std::string>>();
    for (const auto& key : s.publicKeys) {
        // A key that is no key would only fail the whole package after its download.
        if (!ed25519::IsPublicKey(key)) {
            throw UsageError("--public-key is refused: the value given is " +
                             ed25519::WhyNotPublicKey(key));
        }
    }
    s.allowDowngrade = vm["allow-downgrade"].as<bool>();
    // Asks whether the option was typed, not whether the number is 0: a typed 0 has to be refused,
    // since 0 in the settings means "not given". ClientHome refuses saved values above 256, so the
    // two bounds must change together.
    if (vm.count("threads")) {
        s.threads = vm["threads"].as<std::uint64_t>();
        if (s.threads < 1 || s.threads > 256) {
            throw UsageError("--threads must be between 1 and 256");
        }
    }
    if (vm.count("max-nodes")) {
        s.maxNodes = vm["max-nodes"].as<std::uint64_t>();
        // The same upper bound is applied when saved settings are read back; a larger one here
        // would save a file that resume then refuses.
        if (s.maxNodes < 1 || s.maxNodes > 1000000) {
            throw UsageError("--max-nodes must be between 1 and 1000000");
        }
    }
    if (vm.count("max-validity")) {
        s.maxValidityDays = vm["max-validity"].as<std::uint64_t>();
        // ClientHome turns the days into seconds, 30 days into 2592000, and checks saved settings
        // against the same constant.
        if (s.maxValidityDays < 1 || s.maxValidityDays > kMaxValidityDays) {
            throw UsageError("--max-validity must be between 1 and " +
                             std::to_string(kMaxValidityDays) + " days");
        }
    }
    // Replaces the raw text put into s.host above with the host alone. Skipped when the option is
    // absent, since an empty host would be refused and commands such as "resume" may leave it out.
    if (vm.count("host")) ParseHost(text("host"), s.host, s.urlScheme);
    if (vm.count("ca-file")) {
        // Read by every https request; a bundle that cannot be read would fail each of them.
        boost::system::error_code error;
        // Made absolute because it is kept with the transfer, and a later resume may start in
        // another folder.
        const fs::path caFile = fs::absolute(text("ca-file"));
        // With `error` passed, a missing file gives false instead of an exception and so ends in
        // the usage message.
        if (!fs::is_regular_file(caFile, error) || ::access(caFile.c_str(), R_OK) != 0) {
            throw UsageError("--ca-file " + text("ca-file") + " is not a readable file");
        }
        s.caFile = caFile.lexically_normal().string();
    }
    for (const char* name : {"analytics-events-host", "analytics-transfer-host"}) {
        if (vm.count(name) && !IsHost(text(name))) {
            throw UsageError(std::string("--") + name + " takes HOST[:PORT]");
        }
    }
    return line;
}

}  // namespace qrn::cli
