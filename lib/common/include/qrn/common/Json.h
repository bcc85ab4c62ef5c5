#pragma once

#include <sstream>

#include <boost/property_tree/ptree.hpp>

namespace qrn {

// JSON through property trees. Text is UTF-8; parsing and writing happen on the wide form so
// that non-ASCII text survives and is escaped the same way everywhere.
class Json {
public:
    using ptree = boost::property_tree::ptree;
    using wptree = boost::property_tree::wptree;

    // Parses the whole text of `in`. Syntax errors and invalid UTF-8 propagate.
    static void ReadPtree(std::stringstream& in, ptree& out);
    // Appends the compact JSON text of `in`, followed by one line feed, to `out`.
    static void WritePtree(std::stringstream& out, ptree& in);

    static void Narrow(wptree& in, ptree& out);
    static void Widen(ptree& in, wptree& out);
};

}  // namespace qrn
