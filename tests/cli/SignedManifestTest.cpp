/*
 * Runs the built client, and in two tests the transfer service inside the test process, against a
 * loopback node that serves a freshly published document root, and checks what is refused, what is
 * delivered and what is left behind. A test publishes into the root, alters the served files, the
 * client's stored state or a node's bytes, runs the client and compares exit code, printed text,
 * logs and destination. The home folder given to the client carries accepted serials and stored
 * transfers from one run to the next, so the order of publishing, getting and replaying decides
 * what a test covers.
 */
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>
#include <nlohmann/json.hpp>
#include <signal.h>

#include "qrn/publish/Publisher.h"
#include "qrn/publish/Signing.h"
#include "qrn/service/TransferService.h"
#include "qrn/testing/ChildProcess.h"
#include "qrn/testing/ServiceFixture.h"
#include "qrn/testing/TempDir.h"
#include "qrn/testing/TestNode.h"

#include <gtest/gtest.h>

namespace qrn::testing {
namespace {

namespace fs = boost::filesystem;
using Files = std::map<std::string, std::string>;

// Binary, so that signed bytes come back unchanged. A file that cannot be opened gives an empty
// string and no error, so a missing delivery shows up as a mismatch with the expected bytes.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces the whole file but creates no folder: the parent must exist, which is why some tests
// call create_directories first. A path that cannot be opened for writing is passed over without
// an error.
void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Every line of every file below `folder`.
std::string AllText(const std::string& folder) {
    std::string text;
    if (!fs::is_directory(folder)) return text;
    // The files come in no fixed order and are joined without a separator or their names, so a
    // search of the result should look for text that lies within one file.
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
        if (fs::is_regular_file(it->path())) text += ReadText(it->path().string());
    }
    return text;
}

// The `<file>` element of `path` in a manifest document.
std::string FileElement(const std::string& xml, const std::string& path) {
    // Finds the path first and then goes back to the nearest opening tag before it, as the path is
    // not the start of its element. The 7 is the length of the closing tag, which is part of the
    // result. The path must be in the document: after a miss the backward search would begin at
    // the end and pick the last element.
    const auto at = xml.rfind("<file>", xml.find("<path>" + path + "</path>"));
    return xml.substr(at, xml.find("</file>", at) + 7 - at);
}

// Changes the first match only. The assertion returns from this helper alone: the test is marked
// as failed, but the caller goes on with its text unchanged.
void Replace(std::string& text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
}

// A publisher's document root served by one loopback node that is both the manifest host and
// the content node, and the client `qrn` that trusts the publisher's key. The host is hostile:
// it rearranges what the publisher signed, but lacks the private key.
class SignedManifestTest : public ::testing::Test {
protected:
    // Two separate key pairs. Generate writes the private half to the named file, which Publish
    // signs with, and returns the public half as the text the client takes for --public-key.
    SignedManifestTest()
        : publicKey(publish::SigningKey::Generate(keys / "publisher.key")),
          otherKey(publish::SigningKey::Generate(keys / "other.key")) {}

    void SetUp() override {
        // The library's store and logs of the in-process service go below this folder.
        setenv("XDG_DATA_HOME", appData.Path().c_str(), 1);
        // The service runs in this process and reads its environment, so a proxy set on the
        // machine running the tests could otherwise take the requests meant for the loopback node.
        for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                                 "all_proxy", "ALL_PROXY", "auto_proxy"}) {
            unsetenv(name);
        }
        // Serving starts while the root is still empty. The tests rely on requests seeing the
        // files as they are on disk at that moment, since they publish and rearrange afterwards.
        host.ServeFolder(docroot.Path());
    }
    void TearDown() override { host.Stop(); }

    std::string Host() const { return "127.0.0.1:" + std::to_string(host.Port()); }
    // The folder is named by the package alone, without the partner: "p0" and "current.xml" give
    // manifests/p0/current.xml below the root. A signature has the same name with ".sig" added,
    // and an empty name gives the folder itself.
    std::string Manifest(const std::string& package, const std::string& name) const {
        return docroot / ("manifests/" + package + "/" + name);
    }
    // One list serves all packages of a partner. A case that damages it therefore depends on the
    // next publication for that partner to write and sign it again.
    std::string NodeList(const std::string& partner) const {
        return docroot / ("nodes/" + partner + ".xml");
    }
    // The current manifest of a package and its signature.
    std::pair<std::string, std::string> CurrentOf(const std::string& package) const {
        return {ReadText(Manifest(package, "current.xml")),
                ReadText(Manifest(package, "current.xml.sig"))};
    }
    // Writes the document and its signature as a pair, so the signature still matches and a
    // refusal must come from another check, such as the serial or the channel. The package's
    // folder must exist already.
    void ServeAsCurrent(const std::string& package,
                        const std::pair<std::string, std::string>& manifest) const {
        WriteText(Manifest(package, "current.xml"), manifest.first);
        WriteText(Manifest(package, "current.xml.sig"), manifest.second);
    }
    static std::uint64_t Now() { return static_cast<std::uint64_t>(std::time(nullptr)); }
    static constexpr std::uint64_t kDay = 24 * 60 * 60;
    // Where the node finds the bytes of one file, for example packages/partner/p0/1/a.bin. A case
    // that moves entries within a manifest moves these files too, so that paths and contents still
    // agree.
    std::string Served(const std::string& package, const std::string& version,
                       const std::string& file, const std::string& partner = "partner") const {
        return docroot / ("packages/" + partner + "/" + package + "/" + version + "/" + file);
    }

    // Publishes `files` as `version` of `package` with the real publisher, signed with
    // `keyFile`, as the current version unless `asCurrent` is false.
    void Publish(const std::string& package, const std::string& version, const Files& files,
                 const std::string& keyFile = "publisher.key", std::uint64_t expiresAt = 0,
                 const std::string& partner = "partner") {
        // Each partner, package and version gets a source folder of its own, because the publisher
        // is handed the whole folder: sources left by an earlier version would otherwise end up in
        // the next one.
        const std::string folder = partner + "/" + package + "/" + version;
        for (const auto& [path, bytes] : files) sources.Write(folder + "/" + path, bytes);
        publish::PublishOptions options;
        options.partnerId = partner;
        options.packageId = package;
        options.versionId = version;
        options.name = "Signed " + package;
        // Small chunks make small files span several: 9000 bytes become chunks of 4096, 4096 and
        // 808 bytes.
        options.chunkSize = 4096;
        options.nodes.clear();
        // The conditional yields a vector by value, which the loop keeps alive until it ends. With
        // no nodes set, the manifest host becomes the content node as well, and ChunkRequests then
        // sees the chunk traffic.
        for (const auto& node : nodeHosts.empty() ? std::vector<std::string>{Host()} : nodeHosts) {
            options.nodes.push_back(publish::NodeSpec::Parse(node));
        }
        // The serial, asCurrent and runPath come from members of the fixture, not from parameters.
        // They stay set until changed, so a case that sets one for its own publication must put it
        // back before the next.
        options.serial = serial;
        options.writeCurrent = asCurrent;
        options.outDir = docroot.Path();
        options.sourceDir = sources / folder;
        options.signKeyFile = keys / keyFile;
        options.expiresAt = expiresAt;
        options.runPath = runPath;
        publish::Publisher::Publish(options);
    }

    // `qrn get` trusting the publisher's key, or with `withKey` false, trusting none.
    RunResult Get(const std::string& package, const std::string& home, const std::string& dest,
                  std::vector<std::string> extra = {}, bool withKey = true) const {
        std::vector<std::string> args = {"get",     "--host",    Host(),  "--partner",
                                         "partner", "--package", package, "--dest",
                                         dest,      "--threads", "2"};
        if (withKey) args.insert(args.end(), {"--public-key", publicKey});
        args.insert(args.end(), extra.begin(), extra.end());
        // The home is the client's memory: accepted serials, logs, settings and stored transfers
        // lie below it. Two calls with the same home act as one client that remembers, two homes
        // as strangers to each other.
        return RunToEnd(QRN_CLI_PATH, args, {{"QRN_HOME", home}});
    }

    // Counts since the last ClearRequests and on this host only: what a ForgingNode was asked is
    // not included. Searching backwards from position 0 can match only there, which makes it a
    // test for a prefix, and the truth value adds 0 or 1.
    int ChunkRequests() const {
        int count = 0;
        for (const auto& request : host.Requests()) {
            count += request.method == "GET" && request.path.rfind("/packages/", 0) == 0;
        }
        return count;
    }

    // First: the keys are generated into it.
    TempDir keys;
    const std::string publicKey;
    // A well-formed key that the client is given in place of the right one, to show that a valid
    // key is not enough when the transfer was started with another.
    const std::string otherKey;
    TempDir appData;
    TempDir docroot;
    TempDir sources;
    TestNode host;
    // The content nodes Publish names; empty: the host alone.
    std::vector<std::string> nodeHosts;
    // The serial Publish writes; 0: the publisher's choice.
    std::uint64_t serial = 0;
    // The run file of what Publish publishes; empty for none.
    std::string runPath;
    // Whether Publish makes the version current.
    bool asCurrent = true;
};

// One row of the table below. The exit code picks the checks: with 0 only the delivered files are
// compared, with any other value the two texts are searched for and the delivered files are not
// looked at.
struct HostileCase {
    const char* name;
    // Publishes package `p` and rearranges the document root; may run the client before with
    // the same home. Returns the arguments of the run under test beyond the usual ones.
    std::function<std::vector<std::string>(const std::string& p, const std::string& home)> arrange;
    // For the refusals in this table it is the number printed in brackets plus 10:
    // ManifestUntrusted (12) ends the client with 22, ManifestRollback (14) with 24.
    int exitCode;
    // What the client prints and what the library's log says; empty for a delivery.
    const char* printed;
    // Often more exact than the printed text: several rows share one printed error, and the log
    // tells which check refused.
    const char* logged;
    // The files the destination must hold after a delivery.
    Files delivered;
};

TEST_F(SignedManifestTest, AHostileManifestHostGetsNothingPastAClientThatTrustsAKey) {
    // The two versions share b.bin and differ in a.bin in both size and content: 9000 bytes make
    // three chunks, 7000 make two. Reading a.bin alone therefore tells which version was
    // delivered.
    const Files v1 = {{"a.bin", std::string(9000, 'a')}, {"b.bin", std::string(5000, 'b')}};
    const Files v2 = {{"a.bin", std::string(7000, 'A')}, {"b.bin", std::string(5000, 'b')}};
    const std::vector<HostileCase> cases = {
        {"two signed files swap their paths",
         [&](const std::string& p, const std::string&) {
             // The swap goes through the spare name x, because Replace changes the first match and
             // would otherwise meet two entries of the same name. The served files are renamed in
             // the same way, so each entry still fits the size and checksums of the bytes behind
             // its path, and only the signature over the document gives the swap away.
             Publish(p, "1", v1);
             std::string xml = ReadText(Manifest(p, "current.xml"));
             Replace(xml, "<path>a.bin</path>", "<path>x</path>");
             Replace(xml, "<path>b.bin</path>", "<path>a.bin</path>");
             Replace(xml, "<path>x</path>", "<path>b.bin</path>");
             WriteText(Manifest(p, "current.xml"), xml);
             fs::rename(Served(p, "1", "a.bin"), Served(p, "1", "x"));
             fs::rename(Served(p, "1", "b.bin"), Served(p, "1", "a.bin"));
             fs::rename(Served(p, "1", "x"), Served(p, "1", "b.bin"));
             return std::vector<std::string>{};
         },
         22,
         "ManifestUntrusted (12): the package manifest is not signed by a trusted publisher",
         "does not match the document under any trusted key",
         {}},
        {"a file of another version mixed in",
         [&](const std::string& p, const std::string&) {
             Publish(p, "1", v1);
             // The entry is taken from the numbered manifest of version 1, and the bytes of
             // version 1 are copied along with it. Entry and bytes agree and both were once
             // signed, but not together with the rest of version 2.
             const std::string old = FileElement(ReadText(Manifest(p, "1.xml")), "a.bin");
             Publish(p, "2", v2);
             std::string xml = ReadText(Manifest(p, "current.xml"));
             Replace(xml, FileElement(xml, "a.bin"), old);
             WriteText(Manifest(p, "current.xml"), xml);
             fs::copy_file(Served(p, "1", "a.bin"), Served(p, "2", "a.bin"),
                           fs::copy_options::overwrite_existing);
             return std::vector<std::string>{};
         },
         22,
         "ManifestUntrusted (12)",
         "does not match the document under any trusted key",
         {}},
        {"the current manifest of an older version replayed",
         [&](const std::string& p, const std::string& home) {
             Publish(p, "1", v1);
             // Taken before version 2 replaces the current manifest. The get that follows makes
             // this home accept version 2 and remember its serial; without that run the replayed
             // pair would be a first contact and nothing would mark it as old.
             const auto replay = CurrentOf(p);
             Publish(p, "2", v2);
             TempDir first;
             const RunResult current = Get(p, home, first.Path());
             EXPECT_EQ(current.exitCode, 0) << current.out << current.err;
             ServeAsCurrent(p, replay);
             return std::vector<std::string>{};
         },
         24,
         "ManifestRollback (14): the signed package manifest is older than one already accepted",
         "is older than one already accepted",
         {}},
        {"the current manifest of an older version, downgrade allowed",
         [&](const std::string& p, const std::string& home) {
             // The same steps as the row before, differing only in the option, so the delivery of
             // the 9000 byte a.bin shows that the option alone lifts the refusal.
             Publish(p, "1", v1);
             const auto replay = CurrentOf(p);
             Publish(p, "2", v2);
             TempDir first;
             EXPECT_EQ(Get(p, home, first.Path()).exitCode, 0);
             ServeAsCurrent(p, replay);
             return std::vector<std::string>{"--allow-downgrade"};
         },
         0, "", "", v1},
        {"a version never published as current served as current",
         [&](const std::string& p, const std::string&) {
             Publish(p, "1", v1);
             // Published this way, version 2 has a genuine signature, but its manifest names no
             // channel. Serving it under the name of the current one must fail for that reason,
             // not for its signature. The flag is set back for the rows that follow.
             asCurrent = false;
             Publish(p, "2", v2);
             asCurrent = true;
             ServeAsCurrent(p, {ReadText(Manifest(p, "2.xml")), ReadText(Manifest(p, "2.xml.sig"))});
             return std::vector<std::string>{};
         },
         38,
         "ManifestNotCurrent (28): the signed package manifest served as the current version was "
         "not published as current: the one of package",
         "names no channel",
         {}},
        // The pinned version's serial is newer than the current one's: it must not lock the
        // client out of current.
        {"a newer version pinned, then current",
         [&](const std::string& p, const std::string& home) {
             Publish(p, "1", v1);
             asCurrent = false;
             Publish(p, "2", v2);
             asCurrent = true;
             TempDir pinned;
             // Runs with the home of the run under test, so that accepting the pinned version
             // could leave its mark there. Checking a.bin makes sure that version 2 really came,
             // since otherwise the later delivery of version 1 would show nothing.
             const RunResult got = Get(p, home, pinned.Path(), {"--version", "2"});
             EXPECT_EQ(got.exitCode, 0) << got.out << got.err;
             EXPECT_EQ(ReadText(pinned / "a.bin"), v2.at("a.bin"));
             return std::vector<std::string>{};
         },
         0, "", "", v1},
        {"the node list rewritten to another host",
         [&](const std::string& p, const std::string&) {
             Publish(p, "1", v1);
             // Only the address in the list changes; the package manifest and its signature stay
             // as published. Exit code 37 instead of 22 shows that the node list was the document
             // refused.
             std::string xml = ReadText(NodeList("partner"));
             Replace(xml, "<Host>" + Host() + "</Host>", "<Host>127.0.0.1:9</Host>");
             WriteText(NodeList("partner"), xml);
             return std::vector<std::string>{};
         },
         37,
         "NodeListUntrusted (27): the node list of partner \"partner\" is not signed by a trusted "
         "publisher",
         "its signature does not match the document under any trusted key",
         {}},
        {"the node list unsigned",
         [&](const std::string& p, const std::string&) {
             Publish(p, "1", v1);
             // For a node list a missing and a wrong signature share error 27 and differ in the
             // text only. For a manifest they are two errors, 11 and 12.
             fs::remove(NodeList("partner") + ".sig");
             return std::vector<std::string>{};
         },
         37,
         "NodeListUntrusted (27): the node list of partner \"partner\" carries no signature",
         "carries no signature",
         {}},
        {"the node list of another partner",
         [&](const std::string& p, const std::string&) {
             Publish(p, "1", v1);
             // This publication is there only to obtain a list signed for the partner "neighbour"
             // with the trusted key. List and signature are copied together, so the signature is
             // genuine; it is refused because signing a list takes the partner's name as well as
             // the text.
             Publish(p + "-n", "1", v1, "publisher.key", 0, "neighbour");
             for (const char* suffix : {"", ".sig"}) {
                 fs::copy_file(NodeList("neighbour") + suffix, NodeList("partner") + suffix,
                               fs::copy_options::overwrite_existing);
             }
             return std::vector<std::string>{};
         },
         37, "NodeListUntrusted (27)", "is not signed by a trusted publisher", {}},
        {"a manifest that never expires, validity bounded",
         [&](const std::string& p, const std::string&) {
             Publish(p, "1", v1);
             // The option counts days: 30 times 86400 gives the 2592000 seconds in the logged
             // text. A manifest without an expiry exceeds every such bound, so it is refused
             // instead of being taken as having nothing to check.
             return std::vector<std::string>{"--max-validity", "30"};
         },
         39,
         "ManifestValidityUnbounded (29): the signed package manifest never expires",
         "names no expiry, and this client takes signed manifests valid for at most 2592000 "
         "seconds",
         {}},
        {"a manifest valid for a year, validity bounded",
         [&](const std::string& p, const std::string&) {
             // A year is 31536000 seconds ahead, beyond the bound of 2592000. The week in the next
             // row, 604800 seconds, lies within it and is delivered.
             Publish(p, "1", v1, "publisher.key", Now() + 365 * kDay);
             return std::vector<std::string>{"--max-validity", "30"};
         },
         39,
         "ManifestValidityUnbounded (29): the signed package manifest is valid for too long",
         "is valid until",
         {}},
        {"a manifest valid for a week, validity bounded",
         [&](const std::string& p, const std::string&) {
             Publish(p, "1", v1, "publisher.key", Now() + 7 * kDay);
             return std::vector<std::string>{"--max-validity", "30"};
         },
         0, "", "", v1},
        {"an expired manifest",
         [&](const std::string& p, const std::string&) {
             // Expired a minute before it was published. No validity bound is given here, so the
             // expiry is shown to count on its own.
             Publish(p, "1", v1, "publisher.key",
                     static_cast<std::uint64_t>(std::time(nullptr)) - 60);
             return std::vector<std::string>{};
         },
         25,
         "ManifestExpired (15): the signed package manifest has expired",
         "expired at",
         {}},
        {"a serial far beyond the clock, which would freeze later updates as rollbacks",
         [&](const std::string& p, const std::string&) {
             // The serial is measured against the clock in seconds, and this one lies 864000
             // ahead. It is set back to 0 right after publishing, because the following rows
             // publish through the same member.
             serial = static_cast<std::uint64_t>(std::time(nullptr)) + 10 * 24 * 60 * 60;
             Publish(p, "1", v1);
             serial = 0;
             return std::vector<std::string>{};
         },
         36,
         "ManifestFromFuture (26): the signed package manifest's serial lies far in the future",
         "far beyond this machine's clock",
         {}},
        {"a manifest signed by another key",
         [&](const std::string& p, const std::string&) {
             Publish(p, "1", v1, "other.key");
             // The trusted key's node list, so that the manifest's own refusal shows.
             const auto key = publish::SigningKey::Load(keys / "publisher.key");
             WriteText(NodeList("partner") + ".sig",
                       key.SignNodeList("partner", ReadText(NodeList("partner"))));
             return std::vector<std::string>{};
         },
         22,
         "ManifestUntrusted (12)",
         "does not match the document under any trusted key",
         {}},
        {"the signature stripped",
         [&](const std::string& p, const std::string&) {
             Publish(p, "1", v1);
             fs::remove(Manifest(p, "current.xml.sig"));
             return std::vector<std::string>{};
         },
         21,
         "ManifestUnsigned (11): the package manifest carries no signature",
         "carries no signature",
         {}},
        {"an endless signature",
         [&](const std::string& p, const std::string&) {
             Publish(p, "1", v1);
             // The shift gives 4194304 characters against the 1024 bytes named in the log. The row
             // ends as PackageUnavailable and not as a bad signature: the size is refused before
             // the content counts. The unnamed stream closes at the end of the statement, so the
             // file is complete when the client runs.
             std::ofstream(Manifest(p, "current.xml.sig")) << std::string(4 << 20, 'A');
             return std::vector<std::string>{};
         },
         11,
         "PackageUnavailable (1): the package manifest signature from http://",
         "is larger than 1024 bytes",
         {}},
        {"the manifest of another package",
         [&](const std::string& p, const std::string&) {
             // Nothing is published under the name asked for, so its folder has to be made before
             // the copies. The copied signature is valid and made with the trusted key; what
             // refuses the pair is the package named inside the manifest.
             Publish(p + "-other", "1", v1);
             fs::create_directories(Manifest(p, ""));
             for (const char* suffix : {".xml", ".xml.sig"}) {
                 fs::copy_file(Manifest(p + "-other", std::string("current") + suffix),
                               Manifest(p, std::string("current") + suffix));
             }
             return std::vector<std::string>{};
         },
         23,
         "ManifestMismatch (13): the signed package manifest is for another partner",
         "not for the package",
         {}},
        {"the manifest of another version",
         [&](const std::string& p, const std::string&) {
             Publish(p, "1", v1);
             Publish(p, "2", v2);
             // Replaces the numbered manifest of version 2, which the client is told to ask for,
             // by that of version 1. Package, partner and key are all right, so only the version
             // inside can give it away.
             for (const char* suffix : {".xml", ".xml.sig"}) {
                 fs::copy_file(Manifest(p, std::string("1") + suffix),
                               Manifest(p, std::string("2") + suffix),
                               fs::copy_options::overwrite_existing);
             }
             return std::vector<std::string>{"--version", "2"};
         },
         23,
         "ManifestMismatch (13)",
         "not for the package",
         {}},
        {"the manifest of another partner",
         [&](const std::string& p, const std::string&) {
             // The partner asked for has a node list, so only the manifest can be refused.
             Publish(p + "-real", "1", v1);
             // Works because the manifest folder does not depend on the partner: a client asking
             // for "partner" finds the manifest that "intruder" published under the same package
             // name.
             Publish(p, "1", v1, "publisher.key", 0, "intruder");
             return std::vector<std::string>{};
         },
         23,
         "ManifestMismatch (13)",
         "not for the package",
         {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A package name and a home for each row keep the serials accepted in one row from
        // deciding the next. The document root and the partner's node list stay shared.
        const std::string package = "p" + std::to_string(n++);
        TempDir home;
        const std::vector<std::string> extra = c.arrange(package, home.Path());
        // Has to come after the arrangement, which may run the client itself: the chunks of that
        // earlier delivery would otherwise be counted against the run under test.
        host.ClearRequests();
        TempDir work;
        // A folder that does not exist yet, inside one that is empty. Listing the outer folder
        // afterwards thus reveals a destination left behind as well as any file in it.
        const std::string dest = work / "dest";
        const RunResult result = Get(package, home.Path(), dest, extra);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
        if (c.exitCode == 0) {
            for (const auto& [path, bytes] : c.delivered) {
                EXPECT_EQ(ReadText(dest + "/" + path), bytes) << path;
            }
            continue;
        }
        // The text must follow the program's name directly, so it has to be the start of the
        // message and not a part from its middle.
        EXPECT_NE(result.err.find(std::string("qrn: ") + c.printed), std::string::npos)
            << result.err;
        EXPECT_NE(AllText(home / "logs").find(c.logged), std::string::npos);
        // Refused before any file: no chunk was asked for, nothing was written anywhere (the
        // destination folder the client made is gone again), and nothing is kept to resume.
        EXPECT_EQ(ChunkRequests(), 0);
        std::vector<std::string> written;
        for (fs::recursive_directory_iterator it(work.Path()), end; it != end; ++it) {
            written.push_back(it->path().string());
        }
        EXPECT_EQ(written, std::vector<std::string>{});
        // With no transfer stored the status command prints nothing at all, so the empty output
        // means that the refused run left no transfer to resume.
        EXPECT_EQ(RunToEnd(QRN_CLI_PATH, {"status"}, {{"QRN_HOME", home.Path()}}).out, "");
    }
}

TEST_F(SignedManifestTest, AKeyThatIsNoKeyIsRefusedBeforeAnyRequest) {
    Publish("k", "1", {{"a.bin", std::string(5000, 'a')}});
    // The first value has characters outside the base64 alphabet; "AAAA" is valid base64 but
    // decodes to 3 bytes, so the length must be checked as well as the alphabet.
    for (const std::string key : {"notbase64!!", "AAAA", ""}) {
        SCOPED_TRACE("key \"" + key + "\"");
        host.ClearRequests();
        TempDir home;
        TempDir work;
        // The client: a usage error, before anything starts.
        const RunResult result =
            RunToEnd(QRN_CLI_PATH,
                     {"get", "--host", Host(), "--partner", "partner", "--package", "k", "--dest",
                      work / "dest", "--public-key", key},
                     {{"QRN_HOME", home.Path()}});
        EXPECT_EQ(result.exitCode, 2) << result.out << result.err;
        EXPECT_NE(result.err.find("is not an Ed25519 public key (base64 of 32 bytes)"),
                  std::string::npos)
            << result.err;
        EXPECT_TRUE(host.Requests().empty());

        // The library: the transfer fails at once, naming the key, and asks for nothing.
        TransferConfig config(2);
        config.manifestHost = Host();
        config.geolocationUrl = host.Url("/geo-location");
        config.analyticsEventsHost = Host();
        config.analyticsTransferHost = Host();
        // Relative paths, which the library resolves below XDG_DATA_HOME. The log is therefore
        // searched for in appData further down.
        config.transfersPath = "qrn-test/transfers";
        config.logsPath = "qrn-test/logs";
        // The good key stands beside the bad one: a single unusable entry must refuse the whole
        // list, even though the other would have been enough for this package.
        config.publicEdKeys = {publicKey, key};
        TransferStatus status(TransferError::None);
        {
            TransferService service(config);
            const TransferStatus init = service.InitializeTransfer("partner", "k", "?");
            status = init;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            // Polls every 20 milliseconds until an error appears. The loop does not end on
            // success: a transfer that went through would keep the error at None, run into the 60
            // second deadline and fail the check below.
            while (status.error == TransferError::None &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                status = service.GetTransferStatus(init.transferId);
            }
        }  // the service's log is written once it is gone
        EXPECT_EQ(status.error, TransferError::InvalidPublicKey);
        EXPECT_FALSE(status.retryable);
        EXPECT_EQ(ChunkRequests(), 0);
        // The list of requests need not be empty as it was for the client, since geolocation and
        // analytics point at this host too. What must not appear is a request for a manifest.
        for (const auto& request : host.Requests()) {
            EXPECT_NE(request.path.rfind("/manifests/", 0), 0u) << request.path;
        }
        EXPECT_NE(AllText(appData / "qrn-test/logs")
                      .find("is not an Ed25519 public key (base64 of 32 bytes)"),
                  std::string::npos);
    }
}

TEST_F(SignedManifestTest, APrivateKeyGivenForAPublicKeyIsNeverRepeated) {
    Publish("k", "1", {{"a.bin", std::string(5000, 'a')}});
    // The mistake: the private key file's text where the public key belongs.
    const std::string privateKey = ReadText(keys / "publisher.key");
    // Cuts the newlines at the end of the key file, leaving the text a user would paste.
    const std::string given = privateKey.substr(0, privateKey.find_last_not_of("\n") + 1);
    // Any run of its characters would give part of the key away.
    const auto leaks = [&](const std::string& text) {
        // Windows of 12 characters, starting every 6, overlap by half. Any leaked run of at least
        // 17 characters holds a whole window: a run over positions 1 to 17 contains the one from 6
        // to 17. A shorter run is found if it covers a window.
        for (std::size_t at = 0; at + 12 <= given.size(); at += 6) {
            if (text.find(given.substr(at, 12)) != std::string::npos) return true;
        }
        return false;
    };
    TempDir home;
    TempDir work;
    const RunResult result = RunToEnd(QRN_CLI_PATH,
                                      {"get", "--host", Host(), "--partner", "partner",
                                       "--package", "k", "--dest", work / "dest", "--public-key",
                                       given},
                                      {{"QRN_HOME", home.Path()}});
    EXPECT_EQ(result.exitCode, 2) << result.out << result.err;
    EXPECT_NE(result.err.find("qrn: --public-key is refused: the value given is an Ed25519 "
                              "private key, which must stay secret"),
              std::string::npos)
        << result.err;
    EXPECT_FALSE(leaks(result.out + result.err));
    EXPECT_TRUE(host.Requests().empty());

    // The library, given it as a trusted key: refused by its place in the list, in the status
    // and in the log alike.
    TransferConfig config(2);
    config.manifestHost = Host();
    config.geolocationUrl = host.Url("/geo-location");
    config.analyticsEventsHost.clear();
    config.analyticsTransferHost.clear();
    config.transfersPath = "qrn-test/transfers";
    config.logsPath = "qrn-test/logs";
    // The private key is the second entry, and places are counted from 1, hence "2 of 2" in the
    // expected text. Naming the place lets the user find the mistake without the value being
    // quoted.
    config.publicEdKeys = {publicKey, given};
    TransferStatus status(TransferError::None);
    {
        TransferService service(config);
        const TransferStatus init = service.InitializeTransfer("partner", "k", "?");
        status = init;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (status.error == TransferError::None &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            status = service.GetTransferStatus(init.transferId);
        }
    }
    EXPECT_EQ(status.error, TransferError::InvalidPublicKey);
    EXPECT_NE(status.errorCause.find("trusted public key 2 of 2 is an Ed25519 private key"),
              std::string::npos)
        << status.errorCause;
    EXPECT_FALSE(leaks(status.errorCause));
    EXPECT_FALSE(leaks(AllText(appData / "qrn-test/logs")));
}

// A file that does not exist counts as not executable, so the checks below hold whether a refused
// script was never written or was written without the owner's execute bit.
bool Executable(const std::string& path) {
    return fs::exists(path) && (fs::status(path).permissions() & fs::owner_exe) != 0;
}

// A content node that answers every chunk request with forged bytes that keep the chunk's
// CRC-32, serving the same document root as the honest host.
class ForgingNode {
public:
    explicit ForgingNode(const std::string& folder) {
        node.ServeFolder(folder);
        Forge(true);
    }
    ~ForgingNode() { node.Stop(); }
    // Each call puts a new plan in place of the old one, so switching the forging off also drops
    // any other disturbance set on the node.
    void Forge(bool forge) {
        FaultPlan plan;
        plan.forgeKeepingCrc = forge;
        node.SetFaultPlan(plan);
    }
    std::string Host() const { return "127.0.0.1:" + std::to_string(node.Port()); }

    // Public, because the tests read and clear the requests of this node directly; the fixture's
    // own counter covers only the honest host.
    TestNode node;
};

TEST_F(SignedManifestTest, ANodeThatForgesChunksIsRoutedAroundWithAndWithoutAKey) {
    ForgingNode forger(docroot.Path());
    // Must be set before Publish, which writes these nodes into the published node list. The
    // honest host remains the manifest host and is one of two sources for chunks.
    nodeHosts = {Host(), forger.Host()};
    // With 4096 byte chunks these files make 15 and 8 chunks, enough for the forger to be asked as
    // well, which is checked below.
    const Files files = {{"a.bin", PatternBytes(60000, 1)},
                         {"run.sh", "#!/bin/sh\n" + PatternBytes(30000, 2)}};
    Publish("f", "1", files);
    for (const bool withKey : {true, false}) {
        SCOPED_TRACE(withKey ? "with a key" : "without a key");
        forger.node.ClearRequests();
        TempDir home;
        TempDir work;
        const std::string dest = work / "dest";
        const RunResult result = Get("f", home.Path(), dest, {}, withKey);
        ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
        for (const auto& [path, bytes] : files) {
            // Compared inside EXPECT_TRUE so that a mismatch prints the path and not tens of
            // thousands of pattern bytes.
            EXPECT_TRUE(ReadText(dest + "/" + path) == bytes) << path << " differs";
        }
        // The forger was asked, its bytes were refused and it was named.
        EXPECT_FALSE(forger.node.Requests().empty());
        // Expected in both rounds: the digests of the manifest are compared with the chunks even
        // when no key is trusted. A checksum alone would not do, as the forged bytes keep the
        // CRC-32.
        EXPECT_NE(
            AllText(home / "logs").find("from " + forger.Host() + " does not match its digest"),
            std::string::npos);
    }
}

TEST_F(SignedManifestTest, ForgedChunksFromTheOnlyNodeAreRefusedAndNothingForgedIsKept) {
    ForgingNode forger(docroot.Path());
    // Leaves the client no other source, so the forged chunks cannot be replaced and the transfer
    // has to fail. The manifest still comes from the honest host.
    nodeHosts = {forger.Host()};
    const Files files = {{"a.bin", PatternBytes(50000, 3)},
                         {"run.sh", "#!/bin/sh\n" + PatternBytes(9000, 4)}};
    Publish("g", "1", files);
    TempDir home;
    TempDir work;
    const std::string dest = work / "dest";
    const RunResult failed = Get("g", home.Path(), dest);
    EXPECT_EQ(failed.exitCode, 28) << failed.out << failed.err;
    EXPECT_NE(failed.err.find("qrn: DigestMismatch (18): "), std::string::npos) << failed.err;
    EXPECT_NE(failed.err.find(": chunk "), std::string::npos) << failed.err;
    EXPECT_NE(failed.err.find(" from " + forger.Host() + " does not match its digest"),
              std::string::npos)
        << failed.err;
    EXPECT_FALSE(Executable(dest + "/run.sh"));
    // The client's own advice carries the id of the stored transfer: the 32 characters after this
    // text are what resume is given.
    const std::string kept = "try again with: qrn resume ";
    const auto at = failed.err.find(kept);
    ASSERT_NE(at, std::string::npos) << failed.err;
    const std::string id = failed.err.substr(at + kept.size(), 32);

    // The node mended, a resume fetches every forged chunk again: none was kept as good.
    forger.Forge(false);
    // Gets neither host nor package nor key on the command line: what the transfer needs comes
    // from the settings and the record stored in this home.
    const RunResult resumed = RunToEnd(QRN_CLI_PATH, {"resume", id}, {{"QRN_HOME", home.Path()}});
    ASSERT_EQ(resumed.exitCode, 0) << resumed.out << resumed.err;
    for (const auto& [path, bytes] : files) {
        EXPECT_TRUE(ReadText(dest + "/" + path) == bytes) << path << " differs";
    }
}

TEST_F(SignedManifestTest, AManifestWithoutDigestsStillDownloadsWithoutAKey) {
    const Files files = {{"a.bin", PatternBytes(9000, 5)}};
    Publish("old", "1", files);
    // As publishers wrote manifests before digests; unsigned, as they must then be.
    std::string xml = ReadText(Manifest("old", "current.xml"));
    // Cuts from the file's digest through the end of the list of chunk digests; 14 is the length
    // of that closing tag. A single cut is enough because the package holds one file.
    const auto from = xml.find("<sha256>");
    ASSERT_NE(from, std::string::npos);
    xml.erase(from, xml.find("</chunkSha256>") + 14 - from);
    WriteText(Manifest("old", "current.xml"), xml);
    fs::remove(Manifest("old", "current.xml.sig"));
    TempDir home;
    TempDir work;
    const RunResult result = Get("old", home.Path(), work / "dest", {}, false);
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_TRUE(ReadText(work / "dest/a.bin") == files.at("a.bin"));
}

// A publisher signs a package whose file someone else wrote (a mod): its bytes are the signing
// label of manifests and a manifest of the attacker's choosing, for another package, with a
// script to run and a serial that would lock out every genuine update. Nothing the publisher
// published may pass for that manifest's signature.
TEST_F(SignedManifestTest, NoSignatureOfAPublicationPassesForAManifestItsFilesHold) {
    // A complete manifest for the package "victim", so that only its signature can stand in the
    // way. The serial is 60 seconds ahead of the clock: newer than a genuine one made now, yet far
    // from the ten days that are refused as lying in the future.
    const std::string forged =
        "<?xml version=\"1.0\"?>\n<package><id>victim</id><name>v</name><partnerId>partner"
        "</partnerId><versionId>9</versionId><run>run.sh</run><serial>" +
        std::to_string(std::time(nullptr) + 60) +
        "</serial><files><file><path>run.sh</path><chunksize>4096</chunksize><size>10</size>"
        "<checksums>" +
        std::string(8, '0') + "</checksums></file></files></package>\n";
    Files mod;
    // Gives mod0.xml to mod2.xml, the same manifest with and without a label in front. If some
    // signature of the publication covered the bare bytes of a file, it would be valid for the
    // manifest inside that file.
    for (const char* label : {"qrn package manifest v1\n", "qrn package manifest v2\n", ""}) {
        mod["mod" + std::to_string(mod.size()) + ".xml"] = label + forged;
    }
    Publish("mods", "1", mod);

    std::vector<std::string> signatures;
    // Gathers each signature below the root, those of manifests and node list alike. This comes
    // before the loop further down writes signatures of its own into the victim's folder.
    for (fs::recursive_directory_iterator it(docroot.Path()), end; it != end; ++it) {
        if (it->path().extension() == ".sig") signatures.push_back(ReadText(it->path().string()));
    }
    ASSERT_FALSE(signatures.empty());
    fs::create_directories(Manifest("victim", ""));
    WriteText(Manifest("victim", "current.xml"), forged);
    TempDir home;
    const std::string serials = home / "manifest-serials.json";
    // The client has accepted the genuine package before.
    TempDir first;
    ASSERT_EQ(Get("mods", home.Path(), first / "dest").exitCode, 0);
    const std::string serialsBefore = ReadText(serials);
    for (const auto& signature : signatures) {
        // Puts each collected signature in turn beside the same forged manifest. Exit code 22
        // means that none of them matched it.
        WriteText(Manifest("victim", "current.xml.sig"), signature);
        TempDir work;
        const RunResult result = Get("victim", home.Path(), work / "dest");
        EXPECT_EQ(result.exitCode, 22) << result.out << result.err;
        EXPECT_FALSE(Executable(work / "dest/run.sh"));
    }
    // A refused manifest must leave no trace here: had the forged serial been recorded, later
    // genuine manifests of the victim would look older and be refused.
    EXPECT_EQ(ReadText(serials), serialsBefore);
}

// A signed transfer stopped midway, then resumed with what an attacker may have changed since:
// the manifest host, the client's settings file, the library's record of the transfer.
class FailClosedTest : public SignedManifestTest {
protected:
    // 64 chunks of data, so that a trickle finds the transfer midway, and a run file (published
    // with runPath "run.sh").
    const Files files = {{"data.bin", std::string(64 * 4096, 'd')},
                         {"run.sh", "#!/bin/sh\necho run\n"}};

    // A transfer has two files named by its id. This one belongs to the client and holds, among
    // others, the host and the trusted keys; the tests alter it and the record separately to see
    // which of them still demands the signature.
    std::string SettingsFile(const std::string& id) const {
        return home / ("settings/" + id + ".json");
    }
    // The library's own record. It keeps the keys and, as the text "true", whether signatures are
    // required, so the demand can outlast the loss of the client's settings.
    std::string RecordFile(const std::string& id) const {
        return home / ("transfers/" + id + ".json");
    }
    RunResult Qrn(std::vector<std::string> args) const {
        return RunToEnd(QRN_CLI_PATH, args, {{"QRN_HOME", home.Path()}});
    }
    // Asked repeatedly while the client is still starting, when the folder may not exist yet. The
    // error code turns that into false where the other overload could throw.
    bool Stored() const {
        boost::system::error_code error;
        return fs::is_directory(home / "transfers", error) && !fs::is_empty(home / "transfers");
    }

    // Runs `get` with the key, slowly, interrupts it once its record is stored and returns the
    // transfer's id (empty on failure).
    std::string SuspendedGet(const std::string& package, const std::string& dest,
                             const std::vector<std::string>& extra = {}) {
        // Sending the 262144 bytes of data.bin at 16384 a second over one connection takes about
        // 16 seconds, which leaves time to interrupt. A package much smaller than that could
        // finish before the signal arrives.
        FaultPlan slow;
        slow.trickleBytesPerSecond = 16 * 1024;
        host.SetFaultPlan(slow);
        std::vector<std::string> args = {"get",     "--host",      Host(),   "--partner",
                                         "partner", "--package",   package,  "--dest",
                                         dest,      "--public-key", publicKey};
        args.insert(args.end(), extra.begin(), extra.end());
        ChildProcess child(QRN_CLI_PATH, args, {{"QRN_HOME", home.Path()}});
        // The signal must wait for the stored record: interrupted earlier, the client would have
        // no transfer to offer for a resume.
        EXPECT_TRUE(child.ReadUntil([&] { return Stored(); })) << child.Out() << child.Err();
        child.Signal(SIGINT);
        // 130 is the usual code for an end by SIGINT, 128 plus the signal's number 2.
        EXPECT_EQ(child.Wait(), 130) << child.Out() << child.Err();
        host.SetFaultPlan(FaultPlan());
        const auto at = child.Out().find("continue it with: qrn resume ");
        EXPECT_NE(at, std::string::npos) << child.Out() << child.Err();
        // The 29 is the length of the text searched for, so the result is the 32 characters of the
        // id behind it.
        return at == std::string::npos ? "" : child.Out().substr(at + 29, 32);
    }

    // What a host without the key can serve: the manifests without their signatures.
    void StripSignatures(const std::string& package, const std::string& version) {
        // Covers the current manifest and the numbered one, so neither name offers a signature.
        // The node list keeps its own, and a refusal is then about the manifest.
        for (const std::string& name : {std::string("current"), version}) {
            fs::remove(Manifest(package, name + ".xml.sig"));
        }
    }

    TempDir home;
};

// One way of resuming the same suspended transfer. The extra arguments go behind the id, and each
// of the printed texts must occur in the error output, in any order.
struct ResumeCase {
    const char* name;
    // Changes the settings file or the record, each restored before.
    std::function<void()> arrange;
    std::vector<std::string> extra;
    int exitCode;
    std::vector<std::string> printed;
};

TEST_F(FailClosedTest, AResumeNeverGoesOnWithLessTrustThanItsTransferStartedWith) {
    runPath = "run.sh";
    Publish("r", "1", files);
    TempDir work;
    const std::string dest = work / "dest";
    const std::string id = SuspendedGet("r", dest);
    ASSERT_FALSE(id.empty());
    // Done once the transfer is suspended: from here on a resume that had lost its demand for a
    // signature would find nothing else to stop it and would deliver. That is what makes each row
    // below a real trial.
    StripSignatures("r", "1");
    const std::string settingsFile = SettingsFile(id);
    const std::string recordFile = RecordFile(id);
    const std::string settings = ReadText(settingsFile);
    const std::string record = ReadText(recordFile);
    ASSERT_NE(record.find("\"signaturesRequired\":\"true\""), std::string::npos) << record;
    // Starts from the text saved at suspension and not from the file on disk, so the changes of
    // one row never add up with those of another. The same holds for the record.
    const auto editSettings = [&](const std::function<void(nlohmann::json&)>& edit) {
        auto object = nlohmann::json::parse(settings);
        edit(object);
        WriteText(settingsFile, object.dump());
    };
    const auto editRecord = [&](const std::function<void(nlohmann::json&)>& edit) {
        auto object = nlohmann::json::parse(record);
        edit(object);
        WriteText(recordFile, object.dump());
    };
    const std::string recover = "cancel it with: qrn cancel " + id;
    // Three outcomes: 3 when the settings cannot be used, 33 when the trust the transfer began
    // with is not met by the keys at hand, and 21 when the resume gets as far as the manifest and
    // finds its signature gone.
    const std::vector<ResumeCase> cases = {
        {"settings missing", [&] { fs::remove(settingsFile); }, {}, 3,
         {settingsFile + " does not exist", recover}},
        {"settings truncated",
         [&] { WriteText(settingsFile, settings.substr(0, settings.size() / 2)); }, {}, 3,
         {settingsFile + " is damaged: it is not complete JSON", recover}},
        {"settings of 0 bytes", [&] { WriteText(settingsFile, ""); }, {}, 3,
         {settingsFile + " is damaged", recover}},
        {"keys not a list", [&] { editSettings([&](auto& o) { o["publicKeys"] = publicKey; }); },
         {}, 3, {settingsFile + " is damaged: \"publicKeys\" is not a list", recover}},
        {"keys missing", [&] { editSettings([](auto& o) { o.erase("publicKeys"); }); }, {}, 3,
         {settingsFile + " is damaged: it has no \"publicKeys\"", recover}},
        {"host not text", [&] { editSettings([](auto& o) { o["host"] = 5; }); }, {}, 3,
         {settingsFile + " is damaged: \"host\" is not text", recover}},
        {"settings a folder",
         [&] {
             fs::remove(settingsFile);
             fs::create_directories(settingsFile);
         },
         {}, 3, {settingsFile + " is not a regular file", recover}},
        // Readable settings without the key: the library's record still holds it.
        {"keys emptied in the settings",
         [&] { editSettings([](auto& o) { o["publicKeys"] = nlohmann::json::array(); }); }, {},
         33,
         {"TrustRequirementUnmet (23): the stored transfer accepts only packages signed with "
          "publisher key \"" +
              publicKey + "\", but no publisher key is trusted here",
          "cancel it with: qrn cancel " + id}},
        {"another key given", [] {}, {"--public-key", otherKey}, 33,
         {"TrustRequirementUnmet (23)", "\", but it is not trusted here"}},
        {"the record's keys lost, its requirement kept, the settings without keys",
         [&] {
             // Neither place names a key any more, but the record still says that signatures are
             // required. The message can therefore speak only of a trusted publisher and not quote
             // the key as in the earlier row.
             editRecord([](auto& o) { o["publicKeys"] = ""; });
             editSettings([](auto& o) { o["publicKeys"] = nlohmann::json::array(); });
         },
         {}, 33,
         {"TrustRequirementUnmet (23): the stored transfer accepts only packages signed by a "
          "trusted publisher, but no publisher key is trusted here"}},
        // A record from before the requirement was kept takes the keys of the settings.
        {"a record without the requirement",
         [&] {
             // With both fields gone from the record, the untouched keys in the settings must
             // bring back the demand. The resume then asks for the manifest and refuses it as
             // unsigned, instead of accepting it.
             editRecord([](auto& o) {
                 o.erase("publicKeys");
                 o.erase("signaturesRequired");
             });
         },
         {}, 21, {"ManifestUnsigned (11): the package manifest carries no signature"}},
        {"nothing changed but the host", [] {}, {}, 21, {"ManifestUnsigned (11)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes whatever is there, since one row puts a folder in place of the file and the
        // settings could not be written over it.
        fs::remove_all(settingsFile);
        WriteText(settingsFile, settings);
        WriteText(recordFile, record);
        c.arrange();
        host.ClearRequests();
        std::vector<std::string> args = {"resume", id};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const RunResult result = Qrn(args);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
        for (const auto& text : c.printed) {
            EXPECT_NE(result.err.find(text), std::string::npos) << text << "\n" << result.err;
        }
        // Refused before any file: only the unsigned manifest was asked for, when at all.
        EXPECT_EQ(ChunkRequests(), 0);
        // Only the rows ending with 21 may reach the host. The others must be decided from the
        // stored files and the arguments alone, before any request.
        if (c.exitCode != 21) {
            EXPECT_TRUE(host.Requests().empty());
        }
        EXPECT_FALSE(Executable(dest + "/run.sh"));
        // Kept as it was, for a resume with what it needs or a cancel.
        EXPECT_NE(Qrn({"status"}).out.find(id + "  Suspended"), std::string::npos);
    }
    fs::remove_all(settingsFile);
    WriteText(settingsFile, settings);
    WriteText(recordFile, record);
    // Tries the way out that the messages recommend: after the cancel no transfer is listed any
    // more.
    const RunResult canceled = Qrn({"cancel", id});
    EXPECT_EQ(canceled.exitCode, 0) << canceled.out << canceled.err;
    EXPECT_EQ(Qrn({"status"}).out, "");
}

TEST_F(FailClosedTest, AllowDowngradeHoldsForTheOneCommandItIsGivenWith) {
    runPath = "run.sh";
    Publish("d", "1", files);
    // Saved before version 2 takes its place as current, to be served again further down. The run
    // path is cleared because version 2 has no run.sh.
    const auto older = CurrentOf("d");
    runPath = "";
    Publish("d", "2", {{"a.bin", "two"}});
    TempDir first;
    // Makes the fixture's home accept version 2, without which serving version 1 again would not
    // count as a downgrade for this client.
    const RunResult current = Get("d", home.Path(), first / "dest");
    ASSERT_EQ(current.exitCode, 0) << current.out << current.err;
    // The older version's current manifest served again: only a downgrade takes it.
    ServeAsCurrent("d", older);
    TempDir work;
    const std::string dest = work / "dest";
    const std::string id = SuspendedGet("d", dest, {"--allow-downgrade"});
    ASSERT_FALSE(id.empty());
    auto settings = nlohmann::json::parse(ReadText(SettingsFile(id)));
    // The permission must not be written into the settings, where it would hold for later commands
    // that were not given it.
    EXPECT_FALSE(settings.contains("allowDowngrade")) << settings.dump();
    // As earlier clients kept it: not read.
    settings["allowDowngrade"] = true;
    WriteText(SettingsFile(id), settings.dump());

    host.ClearRequests();
    // The resume compares the manifest's serial with the accepted ones anew, although the transfer
    // was started with permission for this very version.
    const RunResult refused = Qrn({"resume", id});
    EXPECT_EQ(refused.exitCode, 24) << refused.out << refused.err;
    EXPECT_NE(refused.err.find("ManifestRollback (14): the signed package manifest is older than "
                               "one already accepted"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(ChunkRequests(), 0);
    EXPECT_NE(Qrn({"status"}).out.find(id + "  Suspended"), std::string::npos);

    // The refusal before left the transfer suspended, so the same id can go on. Given the option
    // again, it completes and delivers the files of version 1.
    const RunResult allowed = Qrn({"resume", id, "--allow-downgrade"});
    ASSERT_EQ(allowed.exitCode, 0) << allowed.out << allowed.err;
    for (const auto& [path, bytes] : files) EXPECT_EQ(ReadText(dest + "/" + path), bytes) << path;
}

// A way to spoil the store of serials. The function is given the path at which the client will
// look for it, and the text is what must follow that path in the message.
struct SerialStoreCase {
    const char* name;
    std::function<void(const std::string& file)> make;
    const char* says;
};

TEST_F(FailClosedTest, ARecordOfAcceptedManifestsThatCannotBeUsedIsRefusedNamingIt) {
    Publish("s", "1", {{"a.bin", "one"}});
    const std::vector<SerialStoreCase> cases = {
        // Only ever replaced whole: an empty one was tampered with or hit by a failing disk.
        {"0 bytes", [](const std::string& file) { WriteText(file, ""); }, " is empty"},
        {"damaged", [](const std::string& file) { WriteText(file, "{\"serials\": [{"); },
         " cannot be read: it is damaged"},
        {"a folder", [](const std::string& file) { fs::create_directories(file + "/x"); },
         " is not a regular file"},
    };
    // Each row has a home of its own, holding nothing but the spoiled store when the client first
    // runs. The refusal therefore cannot stem from anything accepted earlier.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir caseHome;
        const std::string file = caseHome / "manifest-serials.json";
        c.make(file);
        host.ClearRequests();
        TempDir work;
        const RunResult result = Get("s", caseHome.Path(), work / "dest");
        EXPECT_EQ(result.exitCode, 34) << result.out << result.err;
        for (const std::string& text :
             {std::string("qrn: SerialStoreUnusable (24): the record of accepted package "
                           "manifests "),
              file + c.says, std::string("remove it to start anew")}) {
            EXPECT_NE(result.err.find(text), std::string::npos) << text << "\n" << result.err;
        }
        EXPECT_EQ(ChunkRequests(), 0);
        // The destination must be absent, not merely empty, as the store is needed before anything
        // may be written.
        EXPECT_FALSE(fs::exists(work / "dest"));
        // The way out it names.
        fs::remove_all(file);
        // With the spoiled store removed the same home works again, as the message promised. It is
        // a first contact once more: the serial is accepted and the package delivered.
        EXPECT_EQ(Get("s", caseHome.Path(), work / "dest").exitCode, 0);
    }
}

}  // namespace
}  // namespace qrn::testing
