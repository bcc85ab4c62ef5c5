#include "qrn/manifest/ManifestSource.h"

namespace qrn {

void ManifestSource::ReadManifest(const std::string& locator, InputManifest& manifest) {
    std::stringstream stream;
    ReadManifestStream(locator, stream);
    boost::property_tree::ptree tree;
    ReadManifestPtree(stream, tree);
    manifest.Read(tree);
}

void ManifestSink::WriteManifest(const std::string& locator, const OutputManifest& manifest) {
    boost::property_tree::ptree tree;
    manifest.Write(tree);
    std::stringstream stream;
    WriteManifestPtree(tree, stream);
    WriteManifestStream(stream, locator);
}

}  // namespace qrn
