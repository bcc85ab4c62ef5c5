/*
 * Publishes small source folders into a temporary document root and checks what a client and a
 * node would find there. Most tests call Publisher directly and read the manifests, node lists and
 * geolocation back with the library's readers, while the one about links in the document root goes
 * through the command line. Checksums are compared with those of a second implementation, and
 * signatures are checked with the public half of a key generated for the test. The last tests need
 * no publication and cover path, identifier and node parsing and the chunk arithmetic.
 */
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <tuple>

#include <boost/crc.hpp>
#include <sodium.h>

#include "qrn/manifest/DocumentParser.h"
#include "qrn/manifest/Ed25519.h"
#include "qrn/manifest/GeolocationManifest.h"
#include "qrn/manifest/ManifestTrust.h"
#include "qrn/manifest/NodeListManifest.h"
#include "qrn/manifest/PackageManifest.h"
#include "qrn/publish/CommandLine.h"
#include "qrn/publish/Publisher.h"
#include "qrn/publish/Signing.h"
#include "qrn/testing/TempDir.h"

#include <gtest/gtest.h>

namespace qrn::publish {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The geolocation document is JSON and the others are XML, so the caller has to say which reader
// to use.
boost::property_tree::ptree Parse(const std::string& text, bool json = false) {
    std::stringstream in(text);
    boost::property_tree::ptree tree;
    if (json) {
        DocumentParser::ReadJson(in, tree);
    } else {
        DocumentParser::ReadXml(in, tree);
    }
    return tree;
}

// The signature of raw bytes with the private key in `keyFile`.
std::string RawSignature(const std::string& keyFile, const std::string& bytes) {
    // The key file holds the secret key as Base64 text; a file that does not decode to the full
    // key length fails the expectation below.
    std::ifstream in(keyFile);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unsigned char secret[crypto_sign_SECRETKEYBYTES];
    EXPECT_TRUE(ed25519::FromBase64(text, secret, sizeof secret));
    unsigned char signature[crypto_sign_BYTES];
    // Signs the bytes exactly as given, with no label in front, which is what sets this apart from
    // the publisher's own signatures. The length pointer may be null because a detached signature
    // has a fixed size.
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()),
                         bytes.size(), secret);
    return ed25519::ToBase64(signature, sizeof signature);
}

// Works for a manifest type that can be built empty and then filled by its Read method.
template <typename T>
T Read(const std::string& text, bool json = false) {
    T manifest;
    manifest.Read(Parse(text, json));
    return manifest;
}

// CRC-32 per chunk by another implementation than the publisher's.
std::vector<std::uint32_t> ReferenceChecksums(const std::string& bytes, std::uint64_t chunk) {
    // The last chunk may be short: 10 bytes in chunks of 4 start at 0, 4 and 8 and cover 4, 4 and
    // 2 bytes. Empty input gives no checksums. The chunk size must not be zero, or the loop would
    // never move on.
    std::vector<std::uint32_t> sums;
    for (std::uint64_t at = 0; at < bytes.size(); at += chunk) {
        boost::crc_32_type crc;
        crc.process_bytes(bytes.data() + at, std::min<std::uint64_t>(chunk, bytes.size() - at));
        sums.push_back(crc.checksum());
    }
    return sums;
}

// The same size and seed give the same bytes in every run, since the standard fixes the output of
// mt19937. A failure can therefore be repeated. Each byte is the low part of one draw.
std::string RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(random());
    return bytes;
}

// Each test gets a new fixture and so its own empty source folder and document root. The helpers
// assume partner acme and package tool throughout, which is why paths in the tests can be written
// out in full.
class PublisherTest : public ::testing::Test {
protected:
    PublishOptions Options(const std::string& version) const {
        PublishOptions options;
        options.partnerId = "acme";
        options.packageId = "tool";
        options.versionId = version;
        // The name holds an ampersand, angle brackets, quotes and a non-ASCII letter, so it reads
        // back equal only if the XML is escaped and encoded properly.
        options.name = "Tool & <Co> \"Ü\"";
        options.nodes = {NodeSpec::Parse("127.0.0.1:8080")};
        options.outDir = out.Path();
        options.sourceDir = source.Path();
        return options;
    }

    // Takes a version id, or current for the document that names the current version.
    std::string Manifest(const std::string& name) const {
        return out.Read("manifests/tool/" + name + ".xml");
    }

    // What a test needs from a command-line run: the exit status and the error text.
    struct Result {
        int exitCode;
        std::string err;
    };
    // The qrn-pack program with these options.
    static Result Publish(const PublishOptions& o) {
        // Only the options listed here are passed on. Chunk size, policy, signing key and the like
        // are dropped, as are a node's weight and path, so tests that set those must call
        // Publisher::Publish instead.
        std::vector<std::string> args = {"--partner", o.partnerId, "--package", o.packageId,
                                         "--version", o.versionId, "--name",    o.name,
                                         "--source",  o.sourceDir, "--out",     o.outDir};
        for (const auto& node : o.nodes) {
            args.push_back("--node");
            args.push_back(node.host);
        }
        std::ostringstream out;
        std::ostringstream err;
        const int exitCode = RunCommandLine(args, out, err);
        return {exitCode, err.str()};
    }
    // Every path below `folder` with its bytes.
    static std::map<std::string, std::string> Snapshot(const std::string& folder) {
        std::map<std::string, std::string> files;
        for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
            // Entries that are not regular files are recorded too, so a new empty folder also
            // makes two snapshots differ. The iterator does not descend into links to folders.
            if (!it->is_regular_file()) {
                files[it->path().string()] = "(folder)";
                continue;
            }
            std::ifstream in(it->path(), std::ios::binary);
            files[it->path().string()] =
                std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        }
        return files;
    }

    TempDir source;
    TempDir out;
};

TEST_F(PublisherTest, PublishedDocumentsReadBackAndFilesLieWhereNodesServeThem) {
    // Not a power of two, so chunk borders fall inside read blocks. The 250000 bytes of odd.bin
    // make two full chunks and one of 49994, exact.bin ends exactly on a border and must not gain
    // an empty third chunk, and big.bin has 1060921 bytes and needs eleven chunks.
    constexpr std::uint64_t kChunk = 100003;
    // Names, sizes and depths the layout has to carry; big.bin spans several read blocks.
    const std::map<std::string, std::string> files = {
        {"run.sh", "#!/bin/sh\necho hello\n"},
        {"empty.bin", ""},
        {"data/odd.bin", RandomBytes(250000, 1)},
        {"data/exact.bin", RandomBytes(2 * kChunk, 2)},
        {"big.bin", RandomBytes((1 << 20) + 12345, 3)},
        {"deep/a/b/c.txt", "c"},
        {"with space/Grüße ü & <x>.txt", "non-ASCII"},
    };
    for (const auto& [path, bytes] : files) source.Write(path, bytes);
    // A link to a file inside the folder is published as that file's bytes.
    fs::create_symlink("data/exact.bin", source / "alias.bin");
    // The link counts as a file of its own, so eight files are expected from the seven written.
    auto expected = files;
    expected["alias.bin"] = files.at("data/exact.bin");

    PublishOptions options = Options("1.0");
    options.chunkSize = kChunk;
    options.runPath = "run.sh";
    options.policy = CountryPolicy::Whitelist;
    options.countryCodes = {"SE", "US"};
    // The second node has weight 0 and gives its path without slashes, and the third writes the
    // same path with them. Files must therefore be laid out below packages for the first node and
    // below files for the others.
    options.nodes = {NodeSpec::Parse("127.0.0.1:8080,3"), NodeSpec::Parse("cdn.test,0,files"),
                     NodeSpec::Parse("[::1]:81,2,/files/")};
    options.geoCountry = "SE";
    const PublishResult result = Publisher::Publish(options);
    // The document root was empty, so both documents are written although the options do not ask
    // for the current one.
    EXPECT_TRUE(result.wroteCurrent);
    EXPECT_TRUE(result.wroteGeolocation);

    const auto package = Read<StandardPackageManifest>(Manifest("1.0"));
    // The current document is the version's, naming its channel (under its own signature).
    const auto current = Read<StandardPackageManifest>(Manifest("current"));
    EXPECT_EQ(current.Channel(), "current");
    EXPECT_EQ(package.Channel(), "");
    // Copies the version's description and changes the channel alone, so a difference in another
    // compared field makes the test fail.
    PackageDescription asCurrent = PackageDescription::Of(package);
    asCurrent.channel = "current";
    EXPECT_EQ(PackageDescription::Of(current), asCurrent);
    EXPECT_EQ(package.Id(), "tool");
    EXPECT_EQ(package.Name(), options.name);
    EXPECT_EQ(package.PartnerId(), "acme");
    EXPECT_EQ(package.VersionId(), "1.0");
    EXPECT_TRUE(package.Active());
    ASSERT_NE(package.RunFile(), nullptr);
    EXPECT_EQ(package.RunFile()->Path(), "run.sh");
    // The run file is kept apart from the files fetched in parallel, which leaves seven of the
    // eight.
    EXPECT_EQ(package.ParallelFiles().size(), expected.size() - 1);
    EXPECT_TRUE(package.AllowsCountry("SE"));
    EXPECT_FALSE(package.AllowsCountry("DE"));

    const auto nodes = Read<StandardNodeListManifest>(out.Read("nodes/acme.xml"));
    ASSERT_EQ(nodes.Nodes().size(), 2u);  // the node of weight 0 is left out by the reader
    EXPECT_EQ(nodes.Nodes()[0]->Host(), "127.0.0.1:8080");
    EXPECT_EQ(nodes.Nodes()[0]->Weight(), 3u);
    EXPECT_EQ(nodes.Nodes()[1]->Host(), "[::1]:81");
    EXPECT_EQ(nodes.Nodes()[1]->Path(), "/files/");

    const auto geolocation = Read<StandardGeolocationManifest>(out.Read("geo-location"), true);
    EXPECT_EQ(geolocation.CodeAlpha2(), "SE");

    ASSERT_EQ(package.Files().size(), expected.size());
    for (const auto& file : package.Files()) {
        SCOPED_TRACE(file->Path());
        ASSERT_EQ(expected.count(file->Path()), 1u);
        const std::string& bytes = expected.at(file->Path());
        EXPECT_EQ(file->FileSize(), bytes.size());
        EXPECT_EQ(file->ChunkSize(), kChunk);
        EXPECT_EQ(file->Checksums(), ReferenceChecksums(bytes, kChunk));
        // A chunk request asks a node for <node path><partner>/<package>/<version>/<file path>.
        for (const auto& node : nodes.Nodes()) {
            const std::string urlPath = node->Path() + package.PartnerId() + "/" + package.Id() +
                                        "/" + package.VersionId() + "/" + file->Path();
            // Cutting the leading slash turns the URL path into one below the document root:
            // /packages/acme/tool/1.0/run.sh becomes packages/acme/tool/1.0/run.sh.
            EXPECT_TRUE(fs::is_regular_file(out / urlPath.substr(1))) << urlPath;
            EXPECT_EQ(out.Read(urlPath.substr(1)), bytes) << urlPath;
        }
    }
    // Nothing but the published version is left beside it (no staging folders).
    for (const char* folder : {"packages/acme/tool", "files/acme/tool"}) {
        // Collects the names and compares the whole list, so one leftover folder is enough to fail
        // and is named in the message.
        std::vector<std::string> entries;
        for (const auto& entry : fs::directory_iterator(out / folder)) {
            entries.push_back(entry.path().filename().string());
        }
        EXPECT_EQ(entries, std::vector<std::string>{"1.0"}) << folder;
    }
}

TEST_F(PublisherTest, CurrentManifestIsWrittenWhenMissingOrAskedFor) {
    source.Write("a.txt", "a");
    // Reads the document again on each call, so it shows the state after the latest publication.
    const auto currentVersion = [&] {
        return Read<StandardPackageManifest>(Manifest("current")).VersionId();
    };
    EXPECT_TRUE(Publisher::Publish(Options("1")).wroteCurrent);
    EXPECT_EQ(currentVersion(), "1");

    // A later version is published in full, but the current document already exists and was not
    // asked for, so it keeps naming version 1.
    EXPECT_FALSE(Publisher::Publish(Options("2")).wroteCurrent);
    EXPECT_EQ(currentVersion(), "1");
    EXPECT_EQ(Read<StandardPackageManifest>(Manifest("2")).VersionId(), "2");

    PublishOptions third = Options("3");
    // Asking for it explicitly is what moves the current document on to a new version.
    third.writeCurrent = true;
    EXPECT_TRUE(Publisher::Publish(third).wroteCurrent);
    EXPECT_EQ(currentVersion(), "3");
    // The geolocation document of the first run stays.
    EXPECT_EQ(Read<StandardGeolocationManifest>(out.Read("geo-location"), true).CodeAlpha2(), "ZZ");
}

TEST_F(PublisherTest, SignedManifestsCarryAGrowingSerialAndASignatureMadeOnlyForManifests) {
    TempDir keys;
    const std::string publicKey = SigningKey::Generate(keys / "publisher.key");
    // Knows only the key generated here, so a signature it accepts must have been made with that
    // key.
    const ManifestTrust trust({publicKey}, keys / "serials.json", false);
    source.Write("a.txt", "hello");
    PublishOptions options = Options("1");
    options.signKeyFile = keys / "publisher.key";
    const PublishResult first = Publisher::Publish(options);
    EXPECT_EQ(first.signatureFile, out / "manifests/tool/1.xml.sig");
    for (const char* name : {"1", "current"}) {
        SCOPED_TRACE(name);
        const std::string xml = Manifest(name);
        // Both documents of one publication carry the same serial, the one returned in the result.
        EXPECT_EQ(Read<StandardPackageManifest>(xml).Serial(), first.serial);
        EXPECT_NO_THROW(trust.CheckSignature(
            xml, out.Read("manifests/tool/" + std::string(name) + ".xml.sig")));
        // Signatures over raw bytes, as publishers once made of every package file (a file
        // may hold any bytes, these very ones or the label of the first manifest signatures
        // and them), never pass for the manifest's.
        for (const std::string& bytes : {xml, "qrn package manifest v1\n" + xml}) {
            // Caught by hand because the reason matters: the refusal has to be Untrusted, not some
            // other complaint about the manifest.
            try {
                trust.CheckSignature(xml, RawSignature(keys / "publisher.key", bytes));
                ADD_FAILURE() << "a signature of raw bytes passed for a manifest signature";
            } catch (const ManifestTrustException& e) {
                EXPECT_EQ(e.Refusal(), ManifestRefusal::Untrusted);
            }
        }
    }

    // The node list is signed for its partner under its own label: not for another partner,
    // and a manifest's signature is no list's (nor the other way round).
    const std::string nodeList = out.Read("nodes/acme.xml");
    const std::string listSignature = out.Read("nodes/acme.xml.sig");
    EXPECT_NO_THROW(trust.CheckNodeListSignature("acme", nodeList, listSignature));
    const std::string manifestSignature = out.Read("manifests/tool/1.xml.sig");
    // Both signatures are genuine and come from the trusted key. In the first row only the partner
    // differs, and in the second the document was signed as a manifest, so nothing but the label
    // and the partner bound into the signature can cause the refusal.
    for (const auto& [partner, document, signature] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"acme2", nodeList, listSignature},
             {"acme", Manifest("1"), manifestSignature}}) {
        EXPECT_THROW(trust.CheckNodeListSignature(partner, document, signature),
                     ManifestTrustException);
    }
    EXPECT_THROW(trust.CheckSignature(nodeList, listSignature), ManifestTrustException);

    // Within the same second, the next publication is still newer.
    options.versionId = "2";
    // Version 1 left a current document behind, so it has to be asked for here to receive the new
    // serial.
    options.writeCurrent = true;
    const PublishResult second = Publisher::Publish(options);
    // The order must be strict: equal serials would not show which of two documents is the newer
    // one.
    EXPECT_GT(second.serial, first.serial);
    EXPECT_EQ(Read<StandardPackageManifest>(Manifest("current")).Serial(), second.serial);

    // Published again unsigned: no signature of the earlier document stays beside it.
    options.signKeyFile.clear();
    // Version 2, the current document and the node list are rewritten by this run, so their old
    // signatures would no longer match and have to go. Version 1 is not touched and keeps its own.
    Publisher::Publish(options);
    EXPECT_FALSE(fs::exists(out / "manifests/tool/2.xml.sig"));
    EXPECT_FALSE(fs::exists(out / "manifests/tool/current.xml.sig"));
    EXPECT_FALSE(fs::exists(out / "nodes/acme.xml.sig"));
    EXPECT_TRUE(fs::exists(out / "manifests/tool/1.xml.sig"));
}

TEST_F(PublisherTest, RepublishingAVersionReplacesItsFiles) {
    source.Write("old.txt", "old");
    PublishOptions options = Options("1");
    // The default is active, as an earlier test shows, so the flag read back below must have
    // travelled through the manifest.
    options.active = false;
    Publisher::Publish(options);
    // The second run uses the same version id with a different set of files. Merging the folders
    // instead of replacing them would leave old.txt on the node though the manifest no longer
    // names it.
    fs::remove(source / "old.txt");
    source.Write("new.txt", "new");
    Publisher::Publish(options);

    const auto package = Read<StandardPackageManifest>(Manifest("1"));
    EXPECT_FALSE(package.Active());
    ASSERT_EQ(package.Files().size(), 1u);
    EXPECT_EQ(package.Files()[0]->Path(), "new.txt");
    EXPECT_TRUE(fs::exists(out / "packages/acme/tool/1/new.txt"));
    EXPECT_FALSE(fs::exists(out / "packages/acme/tool/1/old.txt"));
}

// Each case spoils either the source folder or the options, and publishing must refuse it with a
// message that names the cause, before the document root changes.
TEST_F(PublisherTest, UnsafeInputIsRefusedBeforeAnythingIsWritten) {
    TempDir outside;
    outside.Write("secret.txt", "secret");
    // prepare runs on a freshly filled source folder and on options that would otherwise be
    // accepted, so the refusal comes from what it changes.
    struct Case {
        std::string name;
        std::function<void(PublishOptions&)> prepare;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"link leaving the folder",
         [&](PublishOptions&) { fs::create_symlink(outside / "secret.txt", source / "s.txt"); },
         "outside the source folder"},
        {"link to a folder",
         [&](PublishOptions&) {
             source.Write("sub/x.txt", "x");
             fs::create_directory_symlink("sub", source / "loop");
         },
         "links to folders"},
        {"control character", [&](PublishOptions&) { source.Write("a\tb.txt", "x"); },
         "control character"},
        {"not UTF-8", [&](PublishOptions&) { source.Write("\xff.txt", "x"); }, "not UTF-8"},
        {"run file missing", [](PublishOptions& o) { o.runPath = "missing.sh"; },
         "is not a file of the source folder"},
        {"run path with ..", [](PublishOptions& o) { o.runPath = "../a.txt"; }, "\"..\" part"},
        {"package with a slash", [](PublishOptions& o) { o.packageId = "a/b"; }, "slash"},
        {"partner ..", [](PublishOptions& o) { o.partnerId = ".."; }, "\"..\" part"},
        {"version current", [](PublishOptions& o) { o.versionId = "current"; }, "reserved"},
        {"codes without policy", [](PublishOptions& o) { o.countryCodes = {"SE"}; }, "policy"},
        {"lower-case code",
         [](PublishOptions& o) {
             o.policy = CountryPolicy::Blacklist;
             o.countryCodes = {"se"};
         },
         "two upper-case letters"},
        {"output inside the source", [&](PublishOptions& o) { o.outDir = source / "docroot"; },
         "inside the source folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one source folder. Without emptying it, a bad file from an earlier case
        // would also cause the refusal in later ones, and they would prove nothing.
        fs::remove_all(source.Path());
        fs::create_directories(source.Path());
        source.Write("a.txt", "a");
        PublishOptions options = Options("1");
        c.prepare(options);
        // Caught by hand to compare the message. An exception of another type is not caught here
        // and fails the test.
        try {
            Publisher::Publish(options);
            ADD_FAILURE() << "not refused";
        } catch (const PublishException& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
        // The document root is never emptied between cases, so each check also covers the cases
        // before it. The last case points the output into the source folder, which is why that
        // folder is looked for separately.
        EXPECT_TRUE(fs::is_empty(out.Path()));
        EXPECT_FALSE(fs::exists(source / "docroot"));
    }
}

// Replaces one folder of the document root at a time by a link to a folder elsewhere. Publishing
// must then fail and name the link, and the folder behind it must stay as it was.
TEST_F(PublisherTest, NothingIsWrittenThroughALinkInTheDocumentRoot) {
    source.Write("a.txt", "a");
    // Published once, so that later runs find the folders they replace or write into.
    ASSERT_EQ(Publish(Options("1")).exitCode, 0);
    struct Case {
        const char* name;
        // The part of the document root that becomes a link to a folder outside it.
        std::string linked;
    };
    const std::vector<Case> cases = {
        {"manifests of the package", "manifests/tool"},
        {"manifests", "manifests"},
        {"node lists", "nodes"},
        {"files of the partner", "packages/acme"},
        {"files of the package", "packages/acme/tool"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir outside;
        // The link points at a copy of what it replaces, as an attacker would plant it.
        fs::copy(out / c.linked, outside.Path(), fs::copy_options::recursive);
        // The real folder is only renamed within the document root, so it can be put back
        // unchanged after the case.
        const fs::path moved = out.Path() + "/.moved";
        fs::rename(out / c.linked, moved);
        fs::create_directory_symlink(outside.Path(), out / c.linked);
        // Taken after the copy is complete and before publishing, so a difference found later
        // comes from the run under test.
        const auto before = Snapshot(outside.Path());

        // A new version is published, so the run has files and documents of its own to write at
        // the place that is now a link.
        const Result result = Publish(Options("2"));
        EXPECT_NE(result.exitCode, 0);
        EXPECT_NE(result.err.find(out / c.linked + " is a symbolic link; qrn-pack writes "
                                                   "nothing through links in the document root"),
                  std::string::npos)
            << result.err;
        EXPECT_EQ(Snapshot(outside.Path()), before);

        // Removes the link itself, not the folder it points to. The real folder then returns to
        // its place, so the next case again starts with a single link.
        fs::remove(out / c.linked);
        fs::rename(moved, out / c.linked);
    }
}

TEST(PublisherPathTest, FilePathsAndIdentifiers) {
    // Dots are refused only as a whole part of . or .., so a..b, three dots and .hidden pass. A
    // backslash is allowed in a file path, though an identifier may not hold one.
    for (const std::string path : {"a", "a b/Ü.txt", "a..b/...", "x/.hidden", "a\\b"}) {
        EXPECT_NO_THROW(Publisher::CheckFilePath(path)) << path;
    }
    // The string with a zero byte needs its length given, or it would end after the first letter
    // and be valid. The last two are not valid UTF-8: an overlong form of the slash and an encoded
    // surrogate.
    for (const std::string& path :
         std::vector<std::string>{"", "/abs", "a/../b", "..", "./a", "a/.", "a//b", "a/",
                                  std::string("a\0b", 3), "a\x7f", "\xc0\xaf", "\xed\xa0\x80"}) {
        EXPECT_THROW(Publisher::CheckFilePath(path), PublishException) << path;
    }
    EXPECT_NO_THROW(Publisher::CheckIdentifier("2.0-beta_1", "version"));
    // Identifiers become single folder or file names in the layout, so a slash is refused as well
    // as the dot names.
    for (const std::string id : {"", ".", "..", "a/b", "a\\b", "a\nb"}) {
        EXPECT_THROW(Publisher::CheckIdentifier(id, "version"), PublishException) << id;
    }
}

TEST(PublisherPathTest, NodeSpecifications) {
    // A specification as typed after --node, and the host, weight and path expected from it.
    struct Case {
        std::string text;
        std::string host;
        std::uint64_t weight;
        std::string path;
    };
    // The form is host, weight and path separated by commas. A missing weight becomes 1 and a
    // missing path /packages/, and a path given without slashes gets one at each end. Weight 0 is
    // accepted here, though the node list reader leaves such a node out.
    for (const auto& c : std::vector<Case>{{"h", "h", 1, "/packages/"},
                                           {"h.test:8080,5", "h.test:8080", 5, "/packages/"},
                                           {"h,0,files", "h", 0, "/files/"},
                                           {"[::1]:80,2,/a b/", "[::1]:80", 2, "/a b/"}}) {
        SCOPED_TRACE(c.text);
        const NodeSpec node = NodeSpec::Parse(c.text);
        EXPECT_EQ(node.host, c.host);
        EXPECT_EQ(node.weight, c.weight);
        EXPECT_EQ(node.path, c.path);
    }
    // Ports 0 and 65536 lie just outside the valid range. The rest cover an empty host or port,
    // characters that do not belong in a host, weights that are not plain numbers, an unclosed
    // bracket and paths with a .. part or a control character.
    for (const std::string text : {"", ",1", "h:0", "h:65536", "h:", "h/x", "h@x", "h,-1", "h,one",
                                   "h,1,../up", "h:80:90", "[::1", "h,1,/a\x01/"}) {
        EXPECT_THROW(NodeSpec::Parse(text), PublishException) << text;
    }
}

// Ten bytes in chunks of 4 give three chunks, the last one starting at offset 8 and holding two
// bytes. Its digest must cover those two bytes only, with no padding.
TEST(PublisherChecksumTest, ChunksFollowTheManifestArithmetic) {
    TempDir dir;
    const std::string bytes = RandomBytes(10, 7);
    dir.Write("f", bytes);
    const ChunkSummer::Sums sums = Publisher::ChunkSums(dir / "f", 4);
    EXPECT_EQ(sums.size, 10u);
    EXPECT_EQ(sums.checksums, ReferenceChecksums(bytes, 4));
    ASSERT_EQ(sums.chunkDigests.size(), 3u);
    EXPECT_EQ(sums.chunkDigests[2], Sha256::Of(bytes.data() + 8, 2));
    EXPECT_EQ(sums.digest, Sha256::Of(bytes.data(), bytes.size()));
    // A chunk size equal to the file size gives exactly one chunk, without an empty one after it.
    EXPECT_EQ(Publisher::ChunkSums(dir / "f", 10).checksums.size(), 1u);
    dir.Write("empty", "");
    const ChunkSummer::Sums empty = Publisher::ChunkSums(dir / "empty", 4);
    // An empty file has no chunks at all, yet it still has the digest of zero bytes, so a client
    // can check it like the others.
    EXPECT_TRUE(empty.checksums.empty() && empty.chunkDigests.empty());
    EXPECT_EQ(empty.digest, Sha256::Of("", 0));
    // A chunk size of zero could never advance through the file, so it is refused with an
    // exception.
    EXPECT_THROW(Publisher::ChunkSums(dir / "f", 0), PublishException);
}

}  // namespace
}  // namespace qrn::publish
