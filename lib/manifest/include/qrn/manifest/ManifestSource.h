#pragma once

#include <sstream>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "qrn/manifest/Manifest.h"

namespace qrn {

// Reads a manifest in two steps: fetch the document into a text stream, parse the stream into a
// property tree; then the manifest reads the tree. The template method keeps its stream and
// tree on the stack, so it is as thread-safe as the two steps.
class ManifestSource {
public:
    virtual ~ManifestSource() = default;

    virtual void ReadManifestStream(const std::string& locator, std::stringstream& out) = 0;
    virtual void ReadManifestPtree(std::stringstream& in, boost::property_tree::ptree& out) = 0;
    // Reads the fetched document into `manifest`: by default its property tree (above), which the
    // manifest reads.
    virtual void ReadManifestDocument(std::stringstream& in, InputManifest& manifest);

    // Whatever a step throws passes through unchanged.
    void ReadManifest(const std::string& locator, InputManifest& manifest);
};

// The writing mirror of ManifestSource.
class ManifestSink {
public:
    virtual ~ManifestSink() = default;

    virtual void WriteManifestPtree(const boost::property_tree::ptree& in,
                                    std::stringstream& out) = 0;
    virtual void WriteManifestStream(std::stringstream& in, const std::string& locator) = 0;

    void WriteManifest(const std::string& locator, const OutputManifest& manifest);
};

}  // namespace qrn
