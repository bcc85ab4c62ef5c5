// The node list as the manifest host sends it, read through the node-list factory's entry point
// (GetManifestFromSource) from a source that hands over the input, as the host's answer would
// be. The reader may only accept or throw a manifest exception; every node it accepts names a
// host a URL can be made for, a path between slashes and a weight, and can be written back.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "qrn/http/Url.h"
#include "qrn/manifest/DocumentParser.h"
#include "qrn/manifest/ManifestException.h"
#include "qrn/manifest/NodeListManifestFactory.h"

#include "FuzzSupport.h"

namespace {

using qrn::fuzz::Check;

// Hands over the fetched text; parses it as the host's XML source does.
class InputSource : public qrn::ManifestSource {
public:
    explicit InputSource(std::string text) : text_(std::move(text)) {}
    void ReadManifestStream(const std::string&, std::stringstream& out) override { out << text_; }
    void ReadManifestPtree(std::stringstream& in, boost::property_tree::ptree& out) override {
        qrn::DocumentParser::ReadXml(in, out);
    }
    void ReadManifestDocument(std::stringstream& in, qrn::InputManifest& manifest) override {
        manifest.ReadXml(in, [](const std::function<void()>& parse) { parse(); });
    }

private:
    std::string text_;
};

class InputFactory : public qrn::NodeListManifestFactory {
public:
    std::shared_ptr<qrn::ManifestSource> GetManifestSource(const std::string&) override {
        return nullptr;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    InputSource source(qrn::fuzz::Text(data, size));
    InputFactory factory;
    std::shared_ptr<const qrn::NodeListManifest> list;
    try {
        list = factory.GetManifestFromSource(source, "pa");
    } catch (const qrn::ManifestException&) {
        return 0;
    }
    Check(list != nullptr && !list->Nodes().empty());
    Check(list->Nodes().size() <= qrn::StandardNodeListManifest::kDefaultMaxNodes);
    for (const auto& node : list->Nodes()) {
        Check(!node->Id().empty() && !node->Host().empty());
        Check(qrn::http::OriginOfAuthority("http", node->Host()).has_value());
        Check(node->Path().size() >= 1 && node->Path().front() == '/' &&
              node->Path().back() == '/');
        Check(node->Weight() != 0);
        boost::property_tree::ptree tree;
        node->Write(tree);
    }
    qrn::NodeListManifest::TotalWeight(list->Nodes());
    return 0;
}
