/*
 * Turns text literals into property trees through DocumentParser, and XML ones further into
 * manifests, catching nothing, so that whatever the parser or Read throws reaches the calling
 * test.
 */
#pragma once

#include <sstream>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "qrn/manifest/DocumentParser.h"

namespace qrn::testing {

inline boost::property_tree::ptree ParseXml(const std::string& text) {
    std::stringstream in(text);
    boost::property_tree::ptree tree;
    DocumentParser::ReadXml(in, tree);
    return tree;
}

inline boost::property_tree::ptree ParseJson(const std::string& text) {
    std::stringstream in(text);
    boost::property_tree::ptree tree;
    DocumentParser::ReadJson(in, tree);
    return tree;
}

// Parses and reads `text` into a fresh manifest of type T.
template <typename T>
T ReadXmlManifest(const std::string& text) {
    T manifest;
    manifest.Read(ParseXml(text));
    return manifest;
}

}  // namespace qrn::testing
