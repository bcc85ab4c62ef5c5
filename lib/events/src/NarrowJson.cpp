/*
 * Turns a property tree into one line of compact JSON. ToString first has Writable walk the whole
 * tree and throws if it finds a node JSON cannot hold, then WriteNode recurses over the same tree
 * and appends to a single string, with WriteString quoting the keys and leaf values. WriteNode
 * relies on that earlier check: for a node with children it never looks at the node's own value,
 * so without the check such a value would be lost silently.
 */
#include "NarrowJson.h"

#include <ostream>
#include <string>

#include <boost/property_tree/json_parser.hpp>

namespace qrn {
namespace {

using ptree = boost::property_tree::ptree;

bool IsMarker(const std::string& value) {
    return value == NarrowJson::EmptyObject || value == NarrowJson::EmptyArray;
}

// Checks depth first and stops at the first bad node. The recursion passes root as false, so a
// plain value such as "x" is refused at the top but accepted under a key.
bool Writable(const ptree& node, bool root) {
    const std::string& value = node.data();
    if (!value.empty() && !node.empty()) return false;
    if (root && !value.empty() && !IsMarker(value)) return false;
    for (const auto& child : node) {
        if (!Writable(child.second, false)) return false;
    }
    return true;
}

// Appends to a string: the log writes a line per finished file, and a stream's per-character
// insertion costs more than the line's content.
void WriteString(std::string& out, const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    out += '"';
    // Characters that need no escape are appended a run at a time.
    const char* run = text.data();
    const char* const end = run + text.size();
    for (const char* at = run; at != end; ++at) {
        // Plain char may be signed, and a byte such as 0xC3 would then compare as negative, below
        // 0x20, and be escaped as a control character.
        const unsigned char c = static_cast<unsigned char>(*at);
        if (c >= 0x20 && c != '"' && c != '\\' && c != '/') continue;
        // Flush the pending run before the escape. For a/b this appends a, then the escaped slash,
        // and b follows with the append after the loop.
        out.append(run, at);
        run = at + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '/':
                out += "\\/";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
        }
    }
    out.append(run, end);
    out += '"';
}

void WriteNode(std::string& out, const ptree& node, bool root) {
    if (node.empty()) {
        if (node.data() == NarrowJson::EmptyObject) {
            out += "{}";
        } else if (node.data() == NarrowJson::EmptyArray) {
            out += "[]";
        } else if (root) {
            // An empty root becomes an object, whereas an empty node further down is written as
            // the empty string "".
            out += "{}";
        } else {
            WriteString(out, node.data());
        }
        return;
    }
    // An array needs every key to be empty. With keys "" and "a" the count is 1 of 2, so the node
    // is written as an object with one empty key. The node has children here, so 0 == 0 cannot
    // arise.
    const bool array = node.count("") == node.size();
    out += array ? '[' : '{';
    bool first = true;
    for (const auto& [key, child] : node) {
        if (!first) out += ',';
        first = false;
        if (!array) {
            WriteString(out, key);
            out += ':';
        }
        WriteNode(out, child, false);
    }
    out += array ? ']' : '}';
}

}  // namespace

const std::string NarrowJson::EmptyObject = "boost::property_tree::json_parser::empty_object";
const std::string NarrowJson::EmptyArray = "boost::property_tree::json_parser::empty_array";

void NarrowJson::Write(std::ostream& out, const ptree& tree) { out << ToString(tree); }

std::string NarrowJson::ToString(const ptree& tree) {
    if (!Writable(tree, true)) {
        throw boost::property_tree::json_parser_error(
            "ptree contains data that cannot be represented in JSON format", "", 0);
    }
    std::string text;
    // A starting capacity that avoids early regrowth, not a limit.
    text.reserve(256);
    WriteNode(text, tree, true);
    text += '\n';
    return text;
}

}  // namespace qrn
