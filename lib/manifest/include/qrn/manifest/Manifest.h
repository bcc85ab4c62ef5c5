#pragma once

#include <boost/property_tree/ptree.hpp>

namespace qrn {

// A manifest that can be filled from a property tree. Every reader reports any failure as
// ManifestParseException.
class InputManifest {
public:
    virtual ~InputManifest() = default;
    // Not thread-safe: called once, before the manifest is shared.
    virtual void Read(const boost::property_tree::ptree& tree) = 0;
};

// A manifest that can store itself into a property tree.
class OutputManifest {
public:
    virtual ~OutputManifest() = default;
    // Thread-safe as far as the object's own fields are.
    virtual void Write(boost::property_tree::ptree& tree) const = 0;
};

}  // namespace qrn
