#pragma once

#include <boost/property_tree/ptree.hpp>

namespace qrn {

// Anything that can write its fields into a property tree for the logs.
class WorkDescriptor {
public:
    virtual ~WorkDescriptor() = default;

    // Writes this object's fields into the tree (string keys and values, "." as path separator).
    // Thread-safe as far as the object's own fields are.
    virtual void Describe(boost::property_tree::ptree& tree) const = 0;
};

}  // namespace qrn
