/*
 * Runs the qrn-pack command line inside the test process and checks its exit status, its output
 * and the files it leaves. Invoke is the way in for each test: it hands over the arguments and
 * collects both streams as strings. The tests then read the published manifests back with the
 * library's own reader, so the writer and the reader are checked against each other. Temporary
 * folders hold the sources, keys and document roots, and signed runs use a key made by the keygen
 * command first.
 */
#include <ctime>
#include <fstream>
#include <iterator>
#include <filesystem>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include "qrn/manifest/DocumentParser.h"
#include "qrn/manifest/ManifestTrust.h"
#include "qrn/manifest/PackageManifest.h"
#include "qrn/publish/CommandLine.h"
#include "qrn/publish/Signing.h"
#include "qrn/testing/TempDir.h"

#include <gtest/gtest.h>

namespace qrn::publish {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// The arguments begin with the first option or command; no program name precedes them.
Outcome Invoke(const std::vector<std::string>& args) {
    std::ostringstream out;
    std::ostringstream err;
    const int status = RunCommandLine(args, out, err);
    return {status, out.str(), err.str()};
}

boost::property_tree::ptree ParseXml(const std::string& text) {
    std::stringstream in(text);
    boost::property_tree::ptree tree;
    DocumentParser::ReadXml(in, tree);
    return tree;
}

TEST(CommandLineTest, HelpDescribesTheLayoutAndTheCurrentRule) {
    const Outcome run = Invoke({"--help"});
    EXPECT_EQ(run.status, 0);
    for (const char* text : {"--partner", "--node", "--chunk-size", "--current", "current.xml",
                             "nodes/P.xml", "packages/P/K/V", "keygen"}) {
        EXPECT_NE(run.out.find(text), std::string::npos) << text;
    }
}

TEST(CommandLineTest, TheManualPageNamesEveryOption) {
    std::ifstream in(QRN_SOURCE_DIR "/tools/qrn-pack/qrn-pack.1");
    // A page that cannot be opened reads as empty, and the lookups below then fail.
    std::string page((std::istreambuf_iterator<char>(in)), {});
    // Manual pages write a hyphen as a backslash and a hyphen, so \-\-node has to become --node
    // before it can be found. Each replacement shortens the text by one character, which makes the
    // loop end.
    for (std::size_t at; (at = page.find("\\-")) != std::string::npos;) page.replace(at, 2, "-");
    const std::string help = Invoke({"--help"}).out;
    // Takes the options from the help text, so a new option shown there but absent from the page
    // fails without a change here.
    const std::regex option("--[a-z][a-z-]*");
    int count = 0;
    for (std::sregex_iterator it(help.begin(), help.end(), option), end; it != end; ++it, ++count) {
        EXPECT_NE(page.find(it->str()), std::string::npos) << it->str();
    }
    // Guards against an empty pass: if the pattern matched nothing, the loop would check nothing.
    // Repeated mentions of one option count each time.
    EXPECT_GT(count, 15);
}

TEST(CommandLineTest, PublishesAndReportsUsageErrors) {
    TempDir source;
    TempDir out;
    source.Write("bin/app", "0123456789");
    const std::vector<std::string> base = {
        "--partner", "p",      "--package", "k",      "--version", "1",     "--name",
        "App",       "--node", "n1:81",     "--node", "n2,2",      "--out", out.Path()};
    // Returns a copy with the extra arguments at the end, so base itself stays a command that
    // lacks only its source folder.
    auto with = [&](std::vector<std::string> extra) {
        auto all = base;
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    };
    const Outcome run =
        Invoke(with({"--run", "bin/app", "--chunk-size", "4", "--policy", "Blacklist", "--country",
                     "DE", "--country", "FR", source.Path()}));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("current.xml written"), std::string::npos);

    StandardPackageManifest manifest;
    manifest.Read(ParseXml(out.Read("manifests/k/1.xml")));
    EXPECT_EQ(manifest.RunPath(), "bin/app");
    // Ten bytes in chunks of 4 make pieces of 4, 4 and 2 bytes, hence three checksums.
    EXPECT_EQ(manifest.Files().at(0)->Checksums().size(), 3u);
    // Under a blacklist the listed FR is refused, while SE, which is not listed, is allowed.
    EXPECT_FALSE(manifest.AllowsCountry("FR"));
    EXPECT_TRUE(manifest.AllowsCountry("SE"));
    EXPECT_EQ(out.Read("packages/p/k/1/bin/app"), "0123456789");

    // One failing command, the exit status it must give and a fragment its error text must
    // contain.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    // A command line of the wrong form ends with status 2, and a well-formed one with an
    // unacceptable value ends with 1. The size 67108865 is one byte over 64 MiB, so it pins the
    // upper limit, as 0 pins the lower one.
    for (const auto& c : std::vector<Case>{
             {base, 2, "SOURCE_FOLDER is required"},
             {{"--partner", "p", source.Path()}, 2, "--package is required"},
             {with({"--bogus", source.Path()}), 2, "unrecognised option"},
             {with({source.Path(), "extra"}), 2, ""},
             {with({"--chunk-size", "0", source.Path()}), 1, "chunk size"},
             {with({"--chunk-size", "4k", source.Path()}), 1, "chunk size"},
             {with({"--chunk-size", "67108865", source.Path()}), 1, "chunk size"},
             {with({"--node", "bad/host", source.Path()}), 1, "node host"},
             {with({"--policy", "Maybe", source.Path()}), 1, "policy"},
             {with({"--country", "SE", source.Path()}), 1, "need a policy"},
         }) {
        SCOPED_TRACE(c.args.size());
        const Outcome failed = Invoke(c.args);
        EXPECT_EQ(failed.status, c.status) << failed.err;
        EXPECT_NE(failed.err.find(c.message), std::string::npos) << failed.err;
    }
    // Only failure is required here, not which of the two statuses reports it.
    EXPECT_NE(Invoke(with({"--chunk-size", "-1", source.Path()})).status, 0);
}

TEST(CommandLineTest, KeygenAndASignedPublicationWhoseManifestVouchesForTheBytes) {
    TempDir dir;
    const std::string keyFile = dir / "key";
    const Outcome keygen = Invoke({"keygen", "--out", keyFile});
    ASSERT_EQ(keygen.status, 0) << keygen.err;
    struct stat info {};
    ASSERT_EQ(::stat(keyFile.c_str(), &info), 0);
    // The mask drops the file type bits that stat also returns, leaving the permissions: read and
    // write for the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string publicKey = dir.Read("key.pub");
    EXPECT_EQ(keygen.out, publicKey);
    // The start of the private key must not show up in what keygen prints; the output is the
    // public key and nothing else.
    EXPECT_EQ(keygen.out.find(dir.Read("key").substr(0, 20)), std::string::npos);
    // An existing key is never replaced.
    EXPECT_EQ(Invoke({"keygen", "--out", keyFile}).status, 1);
    // The refused second run must leave the public half alone too, or it would no longer match the
    // private key.
    EXPECT_EQ(dir.Read("key.pub"), publicKey);

    TempDir source;
    TempDir out;
    source.Write("a.bin", "signed bytes");
    // An empty file has a digest but no chunks, a case the loop over the files tells apart.
    source.Write("empty", "");
    const Outcome run =
        Invoke({"--partner", "p", "--package", "k", "--version", "1", "--name", "n", "--node", "h",
                "--sign-key", keyFile, "--out", out.Path(), source.Path()});
    ASSERT_EQ(run.status, 0) << run.err;

    const std::string xml = out.Read("manifests/k/1.xml");
    // The key signs the manifest only: no file carries a signature of its raw bytes.
    EXPECT_EQ(xml.find("edSignature"), std::string::npos);
    // Trusts just the key generated above, so the check passes only for a signature made with it.
    const ManifestTrust trust({publicKey}, dir / "serials.json", false);
    EXPECT_NO_THROW(trust.CheckSignature(xml, out.Read("manifests/k/1.xml.sig")));
    StandardPackageManifest manifest;
    manifest.Read(ParseXml(xml));
    // Signed manifests expire by default, so that a replayed one cannot hold a client for ever.
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    // Thirty days are 2592000 seconds. The publisher read the clock before this test did, so the
    // comparison allows two minutes either way.
    EXPECT_NEAR(static_cast<double>(manifest.Expires()), static_cast<double>(now + 30 * 86400),
                120.0);
    const std::map<std::string, std::string> contents = {{"a.bin", "signed bytes"}, {"empty", ""}};
    ASSERT_EQ(manifest.Files().size(), contents.size());
    for (const auto& file : manifest.Files()) {
        SCOPED_TRACE(file->Path());
        const std::string& bytes = contents.at(file->Path());
        // Asserted, not just expected, because the next line dereferences the digest.
        ASSERT_TRUE(file->HasDigests());
        EXPECT_EQ(*file->Digest(), Sha256::Of(bytes.data(), bytes.size()));
        // Twelve bytes fit into one chunk of the default size, so that chunk's digest must equal
        // the digest of the whole file.
        EXPECT_EQ(file->ChunkDigests().size(), bytes.empty() ? 0u : 1u);
        if (!bytes.empty()) {
            EXPECT_EQ(file->ChunkDigests()[0], *file->Digest());
        }
    }

    // Publishes version 3 with extra options and returns its expiry, or the negated exit status if
    // the run failed. A failure is therefore below zero and cannot be taken for 0, which means no
    // expiry. The extras follow the source folder, so options are also accepted after it.
    const auto expiresWith = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = {
            "--partner", "p",      "--package", "k",     "--version", "3",          "--name",
            "n",         "--node", "h",         "--out", out.Path(),  source.Path()};
        args.insert(args.end(), extra.begin(), extra.end());
        const Outcome outcome = Invoke(args);
        if (outcome.status != 0) return -static_cast<long long>(outcome.status);
        StandardPackageManifest read;
        read.Read(ParseXml(out.Read("manifests/k/3.xml")));
        return static_cast<long long>(read.Expires());
    };
    // Switching expiry off goes with a signing key and excludes a number of days. Without a key,
    // or together with --expires, it is a usage error, seen here as -2.
    EXPECT_EQ(expiresWith({"--sign-key", keyFile, "--no-expiry"}), 0);
    EXPECT_NEAR(static_cast<double>(expiresWith({"--sign-key", keyFile, "--expires", "2"})),
                static_cast<double>(now + 2 * 86400), 120.0);
    EXPECT_EQ(expiresWith({"--sign-key", keyFile, "--expires", "2", "--no-expiry"}), -2);
    EXPECT_EQ(expiresWith({"--no-expiry"}), -2);
    EXPECT_EQ(expiresWith({}), 0);  // unsigned: nothing to expire

    dir.Write("broken", "not a key");
    EXPECT_EQ(Invoke({"--partner", "p", "--package", "k", "--version", "2", "--name", "n", "--node",
                      "h", "--sign-key", dir / "broken", "--out", out.Path(), source.Path()})
                  .status,
              1);
    // A key that cannot be used must stop the run before the manifest appears, so no unsigned one
    // is left in its place.
    EXPECT_FALSE(fs::exists(out / "manifests/k/2.xml"));
}

// keygen writes through no link planted beside the key, and a private key that other users
// can read signs nothing.
TEST(CommandLineTest, KeygenFollowsNoPlantedLinkAndSigningRefusesAReadableKey) {
    TempDir dir;
    TempDir outside;
    outside.Write("victim", "victim");
    const std::string keyFile = dir / "key";
    // Where the public key's temporary used to be written, for this very process.
    fs::create_symlink(outside / "victim", keyFile + ".pub.tmp-" + std::to_string(::getpid()));
    // Afterwards the folder must hold three entries: the key, key.pub and the link made above. A
    // fourth would be a temporary that was not removed.
    const Outcome keygen = Invoke({"keygen", "--out", keyFile});
    ASSERT_EQ(keygen.status, 0) << keygen.err;
    // Had keygen written through the link, the file in the other folder would now hold key text.
    EXPECT_EQ(outside.Read("victim"), "victim");
    EXPECT_EQ(dir.Read("key.pub"), keygen.out);
    // Nothing is left beside the key but the planted link.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 3);

    TempDir source;
    source.Write("a.bin", "bytes");
    // The permissions given to the key file and the exit status signing must then end with.
    struct Case {
        unsigned mode;
        int status;
    };
    // Modes that let only the owner read are accepted, including the read-only 0400. A read bit
    // for the group (0640), for others (0604) or for both (0644) is refused.
    const std::vector<Case> cases = {{0600, 0}, {0400, 0}, {0640, 1}, {0604, 1}, {0644, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(::chmod(keyFile.c_str(), c.mode), 0);
        // A new document root for each mode, so that a manifest found below can only come from
        // this run.
        TempDir out;
        const Outcome run =
            Invoke({"--partner", "p", "--package", "k", "--version", "1", "--name", "n", "--node",
                    "h", "--sign-key", keyFile, "--out", out.Path(), source.Path()});
        EXPECT_EQ(run.status, c.status) << run.err;
        // A refused key must leave no manifest behind, not just a failing status.
        EXPECT_EQ(fs::exists(out / "manifests/k/1.xml"), c.status == 0);
        if (c.status != 0) {
            EXPECT_NE(run.err.find("can be read by other users"), std::string::npos) << run.err;
        }
    }
}

}  // namespace
}  // namespace qrn::publish
