/*
 * Turns property list XML into a map from key to typed value and answers lookups on it. Read loads
 * a file and hands its text to Parse, which pairs each key of the top dict with the element after
 * it and lets ToValue choose the stored type. The getters test that type and do not convert, so
 * digits stored as a string give GetInt's fallback. A file that cannot be opened or parsed, or has
 * no dict, gives nullopt.
 */
#include "qrn/updater/posix/PropertyList.h"

#include <climits>
#include <fstream>
#include <sstream>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

namespace qrn::updater::posix {
namespace {

using boost::property_tree::ptree;

PropertyList::Value ToValue(const std::string& type, const ptree& node) {
    if (type == "string") return node.data();
    if (type == "true") return true;
    if (type == "false") return false;
    if (type == "integer") {
        try {
            std::size_t used = 0;
            const long long value = std::stoll(node.data(), &used, 10);
            // stoll stops at the first character that is not a digit, so the whole length must be
            // used: "12" is stored, while "12x" uses 2 of 3 characters and becomes Other. A number
            // too large for long long throws and also becomes Other.
            if (used == node.data().size()) return value;
        } catch (const std::exception&) {
        }
        return PropertyList::Other{};
    }
    if (type == "array") {
        PropertyList::Array array;
        for (const auto& [childType, child] : node) {
            if (childType == "string") array.push_back(child.data());
        }
        return array;
    }
    return PropertyList::Other{};
}

}  // namespace

std::optional<PropertyList> PropertyList::Parse(const std::string& xml) {
    ptree tree;
    try {
        std::istringstream in(xml);
        // No entity expansion beyond XML's own: the file is data, not a document to fetch.
        boost::property_tree::read_xml(in, tree);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const auto dict = tree.get_child_optional("plist.dict");
    if (!dict) return std::nullopt;
    PropertyList list;
    // Holds a key until the next element takes it. Of two keys in a row the later counts, an
    // element without a key is dropped, and a repeated key overwrites its earlier value.
    std::optional<std::string> key;
    for (const auto& [type, node] : *dict) {
        if (type == "<xmlattr>" || type == "<xmlcomment>") continue;
        if (type == "key") {
            key = node.data();
        } else if (key) {
            list.values_[*key] = ToValue(type, node);
            key.reset();
        }
    }
    return list;
}

std::optional<PropertyList> PropertyList::Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream buffer;
    buffer << in.rdbuf();
    return Parse(buffer.str());
}

std::string PropertyList::GetString(const std::string& key, const std::string& fallback) const {
    const auto it = values_.find(key);
    if (it == values_.end()) return fallback;
    const auto* text = std::get_if<std::string>(&it->second);
    return text ? *text : fallback;
}

int PropertyList::GetInt(const std::string& key, int fallback) const {
    const auto it = values_.find(key);
    if (it == values_.end()) return fallback;
    const auto* number = std::get_if<long long>(&it->second);
    // With a 32-bit int, a stored 2147483648 is one above INT_MAX and gives the fallback, not a
    // wrapped number.
    if (!number || *number < INT_MIN || *number > INT_MAX) return fallback;
    return static_cast<int>(*number);
}

std::optional<PropertyList::Array> PropertyList::GetArray(const std::string& key) const {
    const auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    const auto* array = std::get_if<Array>(&it->second);
    return array ? std::optional<Array>(*array) : std::nullopt;
}

}  // namespace qrn::updater::posix
