#pragma once

#include <ostream>
#include <string>

#include <boost/property_tree/ptree.hpp>

namespace qrn {

// Compact JSON written straight from a narrow property tree, for analytics bodies and log lines.
// Same shape and escapes as Json::WritePtree, except that bytes from 0x80 up pass through
// unchanged (UTF-8 stays UTF-8) and that two marker values stand for an empty object and an
// empty array. Thread-safe (no shared state).
class NarrowJson {
public:
    // A childless node with one of these values is written as {} or [].
    static const std::string EmptyObject;  // "boost::property_tree::json_parser::empty_object"
    static const std::string EmptyArray;   // "boost::property_tree::json_parser::empty_array"

    // Writes `tree` and a line feed. The root is an object, or an array when it has children
    // whose keys are all empty, or {} / [] when it holds a marker. A node with both a value and
    // children (or a root with any other value) throws json_parser_error before anything is
    // written.
    static void Write(std::ostream& out, const boost::property_tree::ptree& tree);
    static std::string ToString(const boost::property_tree::ptree& tree);
};

}  // namespace qrn
