#pragma once

#include <cstddef>
#include <sstream>
#include <string_view>

#include <boost/property_tree/ptree.hpp>

namespace qrn {

// Turns fetched manifest text into property trees. Both readers throw ManifestParseException
// on any failure. Documents nested deeper than kMaxDepth are refused before parsing: the
// parsers and trees recurse per level, and a hostile document must not exhaust the stack.
// Thread-safe.
class DocumentParser {
public:
    static constexpr std::size_t kMaxDepth = 256;

    // XML with comments kept as nodes and element text untrimmed; then every attribute is also
    // appended as a child element of its element (after the element children, so an element
    // of the same name is found first). The "<xmlattr>" set itself stays.
    static void ReadXml(std::stringstream& in, boost::property_tree::ptree& out);
    // JSON.
    static void ReadJson(std::stringstream& in, boost::property_tree::ptree& out);

    // Appends each node's attributes as children, depth first.
    static void MapAttributes(boost::property_tree::ptree& tree);

    // An upper bound of the element nesting of an XML text, following the parser's lexical
    // rules (comments, CDATA, processing instructions, DOCTYPE, quoted attribute values).
    static std::size_t XmlDepth(std::string_view text);
    // The nesting of arrays and objects of a JSON text (strings and escapes skipped).
    static std::size_t JsonDepth(std::string_view text);
};

}  // namespace qrn
