// The package manifest as a node or publisher host sends it, with its detached signature: the
// input is the document, then, after the first NUL byte, the signature document. The reader may
// only accept or throw ManifestParseException, and what it accepts must hold the readers'
// promises; a document must read the same in one pass as from its tree. The signature check may
// only accept or refuse, and what the trust checks then make of the manifest (what it is signed
// for, its digests, expiry, serial and the serial store) may only accept or refuse as well.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>

#include <unistd.h>

#include "qrn/manifest/DocumentParser.h"
#include "qrn/manifest/ManifestException.h"
#include "qrn/manifest/ManifestSerialStore.h"
#include "qrn/manifest/ManifestTrust.h"
#include "qrn/manifest/PackageManifest.h"

#include "FuzzSupport.h"

namespace {

using qrn::fuzz::Check;

// The public half of the key that signed the seed corpus's signed document.
const char kPublicKey[] = "LifLSMnlWC9Hp+ePxD0An+rHTDylN1e8DTawJ6xmPa4=";

void CheckPackage(const qrn::StandardPackageManifest& package) {
    Check(!package.Id().empty() && !package.Name().empty() && !package.PartnerId().empty() &&
          !package.VersionId().empty());
    Check(package.SequentialFiles().size() + package.ParallelFiles().size() ==
          package.Files().size());
    Check(package.RunPath().empty() == (package.RunFile() == nullptr));
    for (const auto& file : package.Files()) {
        Check(qrn::StandardFileManifest::IsContainedPath(file->Path()));
        Check(file->ChunkSize() != 0);
        const auto chunks = qrn::FileManifest::GetNumChunks(file->ChunkSize(), file->FileSize());
        Check(file->Checksums().size() == chunks);
        Check(file->HasDigests() == file->Digest().has_value());
        Check(file->ChunkDigests().size() == (file->HasDigests() ? chunks : 0));
        if (chunks > 0) {
            Check(qrn::FileManifest::GetUpperBound(chunks - 1, file->ChunkSize(),
                                                   file->FileSize()) == file->FileSize() - 1);
        }
    }
    package.AllowsCountry("DE");
    package.TotalFileSize();
}

// The fields and files read, or the refusal's text.
std::string Outcome(const std::function<void(qrn::StandardPackageManifest&)>& read) {
    qrn::StandardPackageManifest package;
    try {
        read(package);
    } catch (const qrn::ManifestParseException& e) {
        return std::string("refused ") + e.what();
    }
    std::string out = package.Id() + "|" + package.Name() + "|" + package.PartnerId() + "|" +
                      package.VersionId() + "|" + package.RunPath() + "|" +
                      std::to_string(package.Active()) + std::to_string(package.Serial()) + "|" +
                      std::to_string(package.Expires()) + "|" +
                      std::to_string(package.AllowsCountry("DE"));
    for (const auto& file : package.Files()) {
        out += "|" + file->Path() + "," + std::to_string(file->ChunkSize()) + "," +
               std::to_string(file->FileSize()) + "," +
               (file->HasDigests() ? qrn::DigestToHex(*file->Digest()) : "");
        for (const auto& digest : file->ChunkDigests()) out += "," + qrn::DigestToHex(digest);
        for (const auto sum : file->Checksums()) out += "," + std::to_string(sum);
    }
    return out;
}

void CheckOnePassRead(const std::string& text) {
    const std::string tree = Outcome([&](qrn::StandardPackageManifest& package) {
        std::stringstream in(text);
        boost::property_tree::ptree parsed;
        qrn::DocumentParser::ReadXml(in, parsed);
        package.Read(parsed);
    });
    const std::string onePass = Outcome([&](qrn::StandardPackageManifest& package) {
        std::stringstream in(text);
        package.ReadXml(in, [](const std::function<void()>& parse) { parse(); });
    });
    Check(tree == onePass);
}

// Nesting of the tree: the document's elements, plus attribute sets and their members.
std::size_t TreeDepth(const boost::property_tree::ptree& tree) {
    std::size_t deepest = 0;
    for (const auto& [key, child] : tree) deepest = std::max(deepest, 1 + TreeDepth(child));
    return deepest;
}

void CheckTrust(const std::string& document, const std::string& signature,
                const qrn::StandardPackageManifest& package) {
    static const std::string serials = qrn::fuzz::ScratchFolder() + "/manifest-serials.json";
    const qrn::ManifestTrust trust({kPublicKey}, serials, false);
    try {
        Check(trust.CheckSignature(document, signature) == kPublicKey);
    } catch (const qrn::ManifestTrustException& e) {
        Check(e.Refusal() == qrn::ManifestRefusal::Unsigned ||
              e.Refusal() == qrn::ManifestRefusal::Untrusted);
    }
    // The checks after the signature, on whatever was read: an attacker cannot sign, but the
    // publisher's own tool may write anything the reader takes.
    const qrn::ManifestRequest request{package.PartnerId(), package.Id(), {}};
    // Each input starts without accepted serials, so that it reads alike in every run.
    ::unlink(serials.c_str());
    try {
        trust.Accept(package, request, 1700000000, kPublicKey);
        // Accepted: the store now holds at least its serial, on its channel.
        Check(qrn::ManifestSerialStore(serials).Newest(
                  {kPublicKey, package.PartnerId(), package.Id(), package.Channel()}) >=
              package.Serial());
    } catch (const qrn::ManifestTrustException&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto [text, signature] = qrn::fuzz::SplitAt(qrn::fuzz::Text(data, size), '\0');
    CheckOnePassRead(text);
    std::stringstream in(text);
    boost::property_tree::ptree tree;
    try {
        qrn::DocumentParser::ReadXml(in, tree);
        // What the depth bound guards: no document it lets through builds a tree deeper than
        // the bound (a self-closing element, its attribute set and an attribute sit up to three
        // levels below it). The estimate itself may miss a level or two on misnamed closing
        // tags; that is for the estimate's own tests.
        Check(TreeDepth(tree) <= qrn::DocumentParser::kMaxDepth + 3);
        qrn::StandardPackageManifest package;
        package.Read(tree);
        CheckPackage(package);
        CheckTrust(text, signature, package);
    } catch (const qrn::ManifestParseException&) {
    }
    return 0;
}
