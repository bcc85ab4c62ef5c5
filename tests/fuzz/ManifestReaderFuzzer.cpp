// libFuzzer target for the three outside-input readers. The first byte picks the reader
// (package XML, node list XML, geolocation JSON); the rest is the document. A reader may only
// accept or throw ManifestParseException, and what it accepts must hold the readers' promises.
// A package document must read the same in one pass as from its tree.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>

#include "qrn/manifest/DocumentParser.h"
#include "qrn/manifest/GeolocationManifest.h"
#include "qrn/manifest/ManifestException.h"
#include "qrn/manifest/NodeListManifest.h"
#include "qrn/manifest/PackageManifest.h"

namespace {

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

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
        if (chunks > 0) {
            Check(qrn::FileManifest::GetUpperBound(chunks - 1, file->ChunkSize(),
                                                   file->FileSize()) == file->FileSize() - 1);
        }
    }
    package.AllowsCountry("DE");
    package.TotalFileSize();
}

void CheckNodes(const qrn::StandardNodeListManifest& list) {
    Check(!list.Nodes().empty());
    for (const auto& node : list.Nodes()) {
        Check(!node->Id().empty() && !node->Host().empty());
        Check(node->Path().size() >= 1 && node->Path().front() == '/' &&
              node->Path().back() == '/');
        Check(node->Weight() != 0);
        boost::property_tree::ptree tree;
        node->Write(tree);
    }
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int reader = data[0] % 3;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (reader == 0) CheckOnePassRead(text);
    std::stringstream in(text);
    boost::property_tree::ptree tree;
    try {
        if (reader == 2) {
            qrn::DocumentParser::ReadJson(in, tree);
            qrn::StandardGeolocationManifest geo;
            geo.Read(tree);
            Check(!geo.IpAddress().empty() && !geo.CodeAlpha2().empty());
        } else {
            qrn::DocumentParser::ReadXml(in, tree);
            // The depth bound must never undercount what the parser built: a self-closing element,
            // its attribute set and an attribute sit up to three levels below it.
            Check(TreeDepth(tree) <= qrn::DocumentParser::XmlDepth(in.view()) + 3);
            if (reader == 0) {
                qrn::StandardPackageManifest package;
                package.Read(tree);
                CheckPackage(package);
            } else {
                qrn::StandardNodeListManifest list;
                list.Read(tree);
                CheckNodes(list);
            }
        }
    } catch (const qrn::ManifestParseException&) {
    }
    return 0;
}
