#include "qrn/common/Json.h"

#include <boost/property_tree/json_parser.hpp>

#include "qrn/common/StringEncoding.h"

namespace qrn {
namespace {

// Keys are paths with "." as separator, so a dotted key becomes nested nodes (an existing node
// of that name is reused); array elements have empty keys and are appended as they are. Walked
// by hand because the tree's own path walk asserts on empty fragments such as in "a.".
template <typename Tree>
void AddChild(Tree& parent, const typename Tree::key_type& key, Tree child) {
    using Key = typename Tree::key_type;
    Tree* node = &parent;
    std::size_t start = 0;
    for (std::size_t dot = key.find('.'); dot != Key::npos; dot = key.find('.', start)) {
        const Key fragment = key.substr(start, dot - start);
        auto it = node->find(fragment);
        node = it == node->not_found() ? &node->push_back({fragment, Tree()})->second : &it->second;
        start = dot + 1;
    }
    node->push_back(typename Tree::value_type(key.substr(start), std::move(child)));
}

}  // namespace

void Json::ReadPtree(std::stringstream& in, ptree& out) {
    std::wstringstream wide(StringEncoding::Widen(in.str()));
    wptree tree;
    boost::property_tree::read_json(wide, tree);
    Narrow(tree, out);
}

void Json::WritePtree(std::stringstream& out, ptree& in) {
    wptree tree;
    Widen(in, tree);
    std::wstringstream wide;
    boost::property_tree::write_json(wide, tree, false);
    out << StringEncoding::Narrow(wide.str());
}

void Json::Narrow(wptree& in, ptree& out) {
    out.put_value(StringEncoding::Narrow(in.data()));
    for (auto& [key, child] : in) {
        ptree converted;
        Narrow(child, converted);
        AddChild(out, StringEncoding::Narrow(key), std::move(converted));
    }
}

void Json::Widen(ptree& in, wptree& out) {
    out.put_value(StringEncoding::Widen(in.data()));
    for (auto& [key, child] : in) {
        wptree converted;
        Widen(child, converted);
        AddChild(out, StringEncoding::Widen(key), std::move(converted));
    }
}

}  // namespace qrn
