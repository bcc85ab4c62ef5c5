/*
 * Implements the qrn-pack command on top of Publisher and SigningKey. RunCommandLine first settles
 * the two forms that bypass the main options, a lone version query and keygen, then parses, checks
 * for required options and fills a PublishOptions step by step. Publisher::Publish is called once,
 * after the checks here have passed, so a usage error leaves the document root untouched. Helpers
 * report bad values by throwing, and the handlers at the end turn each kind of exception into a
 * message and an exit status.
 */
#include "qrn/publish/CommandLine.h"

#include <charconv>
#include <ctime>
#include <exception>

#include <boost/program_options.hpp>

#include "qrn/publish/Publisher.h"
#include "qrn/publish/Signing.h"

namespace qrn::publish {
namespace po = boost::program_options;
namespace {

// How long a signed manifest stays good unless the publisher says otherwise.
constexpr std::uint64_t kDefaultExpiryDays = 30;

// Both help outputs print this text, followed by their own option list. The 30 days named here and
// in the --expires description are written by hand, so change them together with
// kDefaultExpiryDays.
constexpr const char* kUsage =
    "Usage: qrn-pack --partner P --package K --version V --name NAME [--chunk-size BYTES]\n"
    "                [--run RELATIVE_PATH] [--inactive] [--policy Whitelist|Blacklist\n"
    "                --country CC ...] --node HOST[:PORT][,WEIGHT[,PATH]] ...\n"
    "                [--geo-country CC] [--current]\n"
    "                [--sign-key KEYFILE [--expires DAYS | --no-expiry]]\n"
    "                --out DOCROOT SOURCE_FOLDER\n"
    "       qrn-pack keygen --out KEYFILE\n"
    "       qrn-pack --help | -h | --version | -V\n"
    "\n"
    "Publishes the files of SOURCE_FOLDER as version V of package K of partner P into the\n"
    "document root DOCROOT, laid out as the manifest host and the content nodes serve it:\n"
    "  manifests/K/V.xml         the package manifest of this version\n"
    "  manifests/K/current.xml   the manifest of the current version (see --current)\n"
    "  nodes/P.xml               the node list of the partner (replaced by the --node list)\n"
    "  geo-location              a geolocation document for local setups\n"
    "  packages/P/K/V/...        the files (under PATH instead of packages/ for a node\n"
    "                            with a PATH; every distinct node path gets the files)\n"
    "current.xml is written only with --current or when the package has none yet; it is\n"
    "the version's manifest with <channel>current</channel> added.\n"
    "The manifest gives every file's and every chunk's SHA-256 beside the chunks' CRC-32.\n"
    "With --sign-key each manifest is signed, and through its digests every byte of the\n"
    "package: K/V.xml.sig (and K/current.xml.sig) holds the signature of the manifest, which\n"
    "carries a serial that grows with every publication (clients that trust the key refuse\n"
    "older ones) and the time after which clients refuse it (30 days, or --expires DAYS;\n"
    "--no-expiry for none). Publish again before that time to keep clients going.\n"
    "nodes/P.xml.sig holds the signature of the node list, for partner P only.\n"
    "\n"
    "keygen writes a new Ed25519 private key to KEYFILE (mode 0600, never overwritten) and its\n"
    "public key to KEYFILE.pub, and prints the public key (base64).\n";

// Accepts decimal digits and nothing else. "4096" gives 4096, while "4k" is refused because
// parsing stops at the "k"; "", "0", "-1", " 5" and a number too large for 64 bits are refused as
// well.
std::uint64_t ParseSize(const std::string& text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0) {
        throw PublishException("chunk size \"" + text + "\" is not a positive number of bytes");
    }
    return value;
}

// Whole days, 1 to 36500.
std::uint64_t ParseDays(const std::string& text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses trailing text such as "30d". The upper bound also keeps the later
    // conversion to seconds small: 36500 days are 3153600000 seconds, far below the 64-bit limit.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0 ||
        value > 36500) {
        throw PublishException("--expires \"" + text +
                               "\" is not a number of days from 1 to 36500");
    }
    return value;
}

// The match is case-sensitive, so "whitelist" is refused. "None" gives an explicit policy, which
// differs from leaving --policy out: then the optional in PublishOptions stays empty.
CountryPolicy ParsePolicy(const std::string& text) {
    if (text == "Whitelist") return CountryPolicy::Whitelist;
    if (text == "Blacklist") return CountryPolicy::Blacklist;
    if (text == "None") return CountryPolicy::None;
    throw PublishException("policy \"" + text + "\" is not Whitelist, Blacklist or None");
}

// Takes the arguments after the word "keygen". It catches nothing itself: parse errors and a
// refusal by Generate travel to the handlers in RunCommandLine, which return 2 and 1.
int RunKeygen(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    po::options_description options("keygen options");
    options.add_options()("help,h", "show this help")("out", po::value<std::string>(),
                                                      "KEYFILE: where the private key goes");
    po::variables_map values;
    po::store(po::command_line_parser(args).options(options).run(), values);
    po::notify(values);
    // Handled before the check for --out, so that help works without it.
    if (values.count("help")) {
        out << kUsage << "\n" << options;
        return 0;
    }
    if (!values.count("out")) {
        err << "qrn-pack keygen: --out KEYFILE is required\n";
        return 2;
    }
    // Generate returns the public key, so the private key does not reach the output stream.
    out << SigningKey::Generate(values["out"].as<std::string>()) << "\n";
    return 0;
}

}  // namespace

// Diagnostics go to `err`, while help, the version and the final report go to `out`. Exceptions
// derived from std::exception end here as an exit status.
int RunCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    try {
        // Alone, --version (-V) asks for the program's own; with the others it names the
        // published version.
        if (args.size() == 1 && (args[0] == "--version" || args[0] == "-V")) {
            // Must come before the parser, where --version takes a value and would fail on its
            // own. The short form -V is not declared there, so it works only as the sole argument.
            out << "qrn-pack " << QRN_VERSION << "\n";
            return 0;
        }
        // Recognised in first place only. A source folder of that name can still be given later in
        // the line, or as "./keygen".
        if (!args.empty() && args.front() == "keygen") {
            return RunKeygen(std::vector<std::string>(args.begin() + 1, args.end()), out, err);
        }
        po::options_description options("Options");
        // clang-format off
        options.add_options()
            ("help,h", "show this help")
            ("partner", po::value<std::string>(), "partner identifier")
            ("package", po::value<std::string>(), "package identifier")
            ("version", po::value<std::string>(), "version identifier")
            ("name", po::value<std::string>(), "display name of the package")
            ("chunk-size", po::value<std::string>(), "chunk size in bytes (default 4194304)")
            ("run", po::value<std::string>(), "relative path of the run file, delivered first")
            ("inactive", "mark the package as not deliverable")
            ("policy", po::value<std::string>(), "country policy: Whitelist, Blacklist or None")
            ("country", po::value<std::vector<std::string>>(),
             "country code of the policy (two upper-case letters); repeatable")
            ("node", po::value<std::vector<std::string>>(),
             "content node HOST[:PORT][,WEIGHT[,PATH]] (weight 1 and path /packages/ by "
             "default); repeatable, at least one")
            ("geo-country", po::value<std::string>(),
             "write geo-location naming this client country; without it an existing one is "
             "kept and a missing one is written with ZZ")
            ("current", "write manifests/K/current.xml even when one exists")
            ("sign-key", po::value<std::string>(),
             "sign the manifests with this Ed25519 key file")
            ("expires", po::value<std::string>(),
             "DAYS: clients refuse the signed manifest this many days after publication "
             "(default with --sign-key: 30)")
            ("no-expiry", "publish a signed manifest that never expires (a replayed copy then "
             "stays good for ever)")
            ("out", po::value<std::string>(), "the document root to write")
            ("source", po::value<std::string>(), "SOURCE_FOLDER: the folder to publish (positional)");
        // clang-format on
        po::positional_options_description positional;
        // One positional argument is accepted; a second makes the parser throw, which ends in exit
        // status 2.
        positional.add("source", 1);
        po::variables_map values;
        po::store(po::command_line_parser(args).options(options).positional(positional).run(),
                  values);
        po::notify(values);
        // Comes before the required options are checked, so that --help works alone. Marking them
        // required in the parser would make notify throw before this point.
        if (values.count("help")) {
            out << kUsage << "\n" << options;
            return 0;
        }
        // Reports the first missing option in this order and stops. The loop also guards the
        // unconditional as<>() reads below, so an option read that way must be listed here.
        for (const char* required :
             {"partner", "package", "version", "name", "node", "out", "source"}) {
            if (!values.count(required)) {
                // The folder is normally given by position, so the message uses its name from the
                // usage text instead of "--source".
                err << "qrn-pack: "
                    << (std::string(required) == "source" ? std::string("SOURCE_FOLDER")
                                                          : "--" + std::string(required))
                    << " is required (see --help)\n";
                return 2;
            }
        }

        PublishOptions publish;
        publish.partnerId = values["partner"].as<std::string>();
        publish.packageId = values["package"].as<std::string>();
        publish.versionId = values["version"].as<std::string>();
        publish.name = values["name"].as<std::string>();
        if (values.count("chunk-size")) {
            // The option is declared as text so that ParseSize decides what counts as a number.
            // Without it the default of PublishOptions stands, 4 * 1024 * 1024 = 4194304 bytes,
            // which the option's description repeats.
            publish.chunkSize = ParseSize(values["chunk-size"].as<std::string>());
        }
        // An empty value has the same effect as leaving the option out, since an empty runPath
        // means no run file.
        if (values.count("run")) publish.runPath = values["run"].as<std::string>();
        publish.active = values.count("inactive") == 0;
        if (values.count("policy"))
            publish.policy = ParsePolicy(values["policy"].as<std::string>());
        if (values.count("country")) {
            // The codes are passed on as given, with no check here of their form or of whether a
            // policy accompanies them.
            publish.countryCodes = values["country"].as<std::vector<std::string>>();
        }
        for (const auto& node : values["node"].as<std::vector<std::string>>()) {
            // Nodes keep their command-line order. A malformed one throws PublishException, so it
            // ends with status 1 and not with the usage status 2; Publish has not run by then.
            publish.nodes.push_back(NodeSpec::Parse(node));
        }
        if (values.count("geo-country")) {
            publish.geoCountry = values["geo-country"].as<std::string>();
            // An empty geoCountry tells Publish to keep an existing document, so an option given
            // with an empty value is refused instead of silently meaning that.
            if (publish.geoCountry.empty()) throw PublishException("--geo-country is empty");
        }
        publish.writeCurrent = values.count("current") != 0;
        if (values.count("sign-key")) publish.signKeyFile = values["sign-key"].as<std::string>();
        // Tests the key's path and not the presence of the option, so an empty --sign-key value
        // counts as no key here.
        if ((values.count("expires") || values.count("no-expiry")) && publish.signKeyFile.empty()) {
            err << "qrn-pack: --expires and --no-expiry need --sign-key: only a signed manifest "
                   "can expire\n";
            return 2;
        }
        // Checked before the expiry is computed, where --no-expiry would otherwise win and the
        // given number of days would be ignored.
        if (values.count("expires") && values.count("no-expiry")) {
            err << "qrn-pack: --expires and --no-expiry exclude each other\n";
            return 2;
        }
        // When this block is skipped, for an unsigned manifest or with --no-expiry, expiresAt
        // stays 0, which means no expiry.
        if (!publish.signKeyFile.empty() && !values.count("no-expiry")) {
            // A signed manifest that never expires can be replayed for ever to keep a client on
            // an old version; publishers re-sign on a timer instead.
            const std::uint64_t days = values.count("expires")
                                           ? ParseDays(values["expires"].as<std::string>())
                                           : kDefaultExpiryDays;
            // The time runs from this moment, before any file is copied, so a long publication
            // uses up part of it. The default 30 days add 30 * 86400 = 2592000 seconds: a clock at
            // 1700000000 gives 1702592000.
            publish.expiresAt = static_cast<std::uint64_t>(::time(nullptr)) + days * 86400;
        }
        publish.outDir = values["out"].as<std::string>();
        publish.sourceDir = values["source"].as<std::string>();

        // Throws on refusal or failure, so the report below is printed only for a completed
        // publication.
        const PublishResult result = Publisher::Publish(publish);
        std::uint64_t bytes = 0;
        for (const auto& file : result.files) bytes += file.sums.size;
        // The signature line appears only when a manifest was signed. The last line tells the
        // publisher whether current.xml was replaced, since without --current an existing one is
        // kept.
        out << "published " << publish.packageId << " " << publish.versionId << " of "
            << publish.partnerId << ": " << result.files.size() << " files, " << bytes << " bytes\n"
            << "manifest " << result.manifestFile << "\n"
            << "node list " << result.nodeListFile << "\n"
            << (result.signatureFile.empty() ? std::string()
                                             : "signature " + result.signatureFile + "\n")
            << "serial " << result.serial << "\n"
            << (result.wroteCurrent ? "current.xml written\n"
                                    : "current.xml kept (use --current to replace it)\n");
        return 0;
    } catch (const po::error& error) {
        // The parser's exceptions mean wrong usage, hence the hint at --help and status 2. This
        // handler and the next must stay ahead of the std::exception one, which would match both
        // types.
        err << "qrn-pack: " << error.what() << " (see --help)\n";
        return 2;
    } catch (const PublishException& error) {
        err << "qrn-pack: " << error.what() << "\n";
        return 1;
    } catch (const std::exception& error) {
        // Catches what the libraries throw besides, such as a failed allocation, and treats it as
        // a failure, not as wrong usage.
        err << "qrn-pack: " << error.what() << "\n";
        return 1;
    }
}

}  // namespace qrn::publish
