#pragma once

#include <functional>
#include <sstream>

#include <boost/property_tree/ptree.hpp>

namespace qrn {

// A manifest that can be filled from a property tree. Every reader reports any failure as
// ManifestParseException.
class InputManifest {
public:
    virtual ~InputManifest() = default;
    // Not thread-safe: called once, before the manifest is shared.
    virtual void Read(const boost::property_tree::ptree& tree) = 0;

    // Runs the parsing part of a read, so that the caller can name a document it cannot parse.
    using ParseStep = std::function<void(const std::function<void()>& parse)>;
    // Reads an XML document: `step` runs its parse, which throws ManifestParseException when the
    // text is not well-formed; then the manifest reads what was parsed. By default the parse
    // builds the property tree (DocumentParser::ReadXml) that Read reads; a manifest may read
    // the text directly, with the same results. Not thread-safe, as Read.
    virtual void ReadXml(std::stringstream& in, const ParseStep& step);
};

// A manifest that can store itself into a property tree.
class OutputManifest {
public:
    virtual ~OutputManifest() = default;
    // Thread-safe as far as the object's own fields are.
    virtual void Write(boost::property_tree::ptree& tree) const = 0;
};

}  // namespace qrn
