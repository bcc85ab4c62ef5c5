/*
 * Moves manifests between a locator and an object in fixed stages: raw stream, property tree, then
 * the manifest's own Read; writing runs the same stages in reverse.
 */
#include "qrn/manifest/ManifestSource.h"

#include "qrn/manifest/DocumentParser.h"

namespace qrn {

void InputManifest::ReadXml(std::stringstream& in, const ParseStep& step) {
    boost::property_tree::ptree tree;
    // Only the parsing runs inside the step; Read needs the tree it has filled.
    step([&] { DocumentParser::ReadXml(in, tree); });
    Read(tree);
}

void ManifestSource::ReadManifest(const std::string& locator, InputManifest& manifest) {
    std::stringstream stream;
    ReadManifestStream(locator, stream);
    ReadManifestDocument(stream, manifest);
}

void ManifestSource::ReadManifestDocument(std::stringstream& in, InputManifest& manifest) {
    boost::property_tree::ptree tree;
    ReadManifestPtree(in, tree);
    manifest.Read(tree);
}

// Storing comes last, so a throw while building the text stores nothing.
void ManifestSink::WriteManifest(const std::string& locator, const OutputManifest& manifest) {
    boost::property_tree::ptree tree;
    manifest.Write(tree);
    std::stringstream stream;
    WriteManifestPtree(tree, stream);
    WriteManifestStream(stream, locator);
}

}  // namespace qrn
