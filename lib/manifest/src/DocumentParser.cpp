#include "qrn/manifest/DocumentParser.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "qrn/common/StringEncoding.h"
#include "qrn/manifest/ManifestException.h"

namespace qrn {
namespace {

using boost::property_tree::ptree;

constexpr std::string_view kAttributes = "<xmlattr>";

// Keys are kept whole: a member name with dots (or an empty segment) is not a path here.
void NarrowKeepingKeys(const boost::property_tree::wptree& in, ptree& out) {
    out.data() = StringEncoding::Narrow(in.data());
    for (const auto& [key, child] : in) {
        ptree converted;
        NarrowKeepingKeys(child, converted);
        out.push_back(ptree::value_type(StringEncoding::Narrow(key), std::move(converted)));
    }
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Position just past `terminator` at or after `from`, or npos.
std::size_t SkipPast(std::string_view text, std::size_t from, std::string_view terminator) {
    const auto at = text.find(terminator, from);
    return at == std::string_view::npos ? at : at + terminator.size();
}

// Position just past the '>' that ends a DOCTYPE, with nested brackets skipped as a whole.
std::size_t SkipDoctype(std::string_view text, std::size_t at) {
    while (at < text.size() && text[at] != '>') {
        if (text[at] == '[') {
            ++at;
            std::size_t depth = 1;
            while (depth > 0) {
                if (at >= text.size()) return std::string_view::npos;
                if (text[at] == '[') ++depth;
                if (text[at] == ']') --depth;
                ++at;
            }
        } else {
            ++at;
        }
    }
    return at < text.size() ? at + 1 : std::string_view::npos;
}

bool IsNameChar(char c) { return !IsSpace(c) && c != '/' && c != '>' && c != '?' && c != '\0'; }

bool IsAttributeNameChar(char c) { return IsNameChar(c) && c != '<' && c != '=' && c != '!'; }

std::size_t SkipSpace(std::string_view text, std::size_t at) {
    while (at < text.size() && IsSpace(text[at])) ++at;
    return at;
}

// Position just past the '>' of a start tag whose name begins at `at`, or npos when the tag is
// malformed.
std::size_t SkipStartTag(std::string_view text, std::size_t at) {
    const std::size_t name = at;
    while (at < text.size() && IsNameChar(text[at])) ++at;
    if (at == name) return std::string_view::npos;
    at = SkipSpace(text, at);
    while (at < text.size() && IsAttributeNameChar(text[at])) {
        while (at < text.size() && IsAttributeNameChar(text[at])) ++at;
        at = SkipSpace(text, at);
        if (at >= text.size() || text[at] != '=') return std::string_view::npos;
        at = SkipSpace(text, at + 1);
        if (at >= text.size() || (text[at] != '"' && text[at] != '\'')) {
            return std::string_view::npos;
        }
        const auto close = text.find(text[at], at + 1);
        if (close == std::string_view::npos) return std::string_view::npos;
        at = SkipSpace(text, close + 1);
    }
    if (at < text.size() && text[at] == '>') return at + 1;
    if (at + 1 < text.size() && text[at] == '/' && text[at + 1] == '>') return at + 2;
    return std::string_view::npos;
}

}  // namespace

std::size_t DocumentParser::XmlDepth(std::string_view whole) {
    // The parser takes a NUL byte for the end of the text.
    const std::string_view text = whole.substr(0, whole.find('\0'));
    std::size_t depth = 0;
    std::size_t deepest = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        if (text[at] != '<') {
            ++at;
            continue;
        }
        const std::string_view rest = text.substr(at);
        std::size_t next;
        if (rest.starts_with("</")) {
            if (depth > 0) --depth;
            next = at + 2;
        } else if (rest.starts_with("<?")) {
            next = SkipPast(text, at + 2, "?>");
        } else if (rest.starts_with("<!--")) {
            next = SkipPast(text, at + 4, "-->");
        } else if (rest.starts_with("<![CDATA[")) {
            next = SkipPast(text, at + 9, "]]>");
        } else if (rest.starts_with("<!DOCTYPE") && rest.size() > 9 && IsSpace(rest[9])) {
            next = SkipDoctype(text, at + 10);
        } else if (rest.starts_with("<!")) {
            next = SkipPast(text, at + 2, ">");
        } else {
            // A start tag, read as the parser reads it: names may hold quotes, values may
            // hold '>'. Anything else makes the parser stop inside this element.
            const std::size_t end = SkipStartTag(text, at + 1);
            if (end == std::string_view::npos) return std::max(deepest, depth + 1);
            if (text[end - 2] != '/') {
                ++depth;
                deepest = std::max(deepest, depth);
            }
            next = end;
        }
        // An unterminated construct: the parser stops there, so nothing deeper follows.
        if (next == std::string_view::npos) return deepest;
        at = next;
    }
    return deepest;
}

std::size_t DocumentParser::JsonDepth(std::string_view text) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool inString = false;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (inString) {
            if (c == '\\') {
                ++at;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            ++depth;
            if (depth > deepest) deepest = depth;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

void DocumentParser::MapAttributes(ptree& tree) {
    const ptree* attributes = nullptr;
    for (auto& [key, child] : tree) {
        if (key == kAttributes) {
            if (attributes == nullptr) attributes = &child;
        } else {
            MapAttributes(child);
        }
    }
    if (attributes == nullptr) return;
    // Copied first: appending to `tree` must not disturb the set being walked.
    const ptree copy = *attributes;
    for (const auto& [name, value] : copy) {
        tree.push_back(ptree::value_type(name, ptree(value.data())));
    }
}

void DocumentParser::ReadXml(std::stringstream& in, ptree& out) {
    try {
        if (XmlDepth(in.view()) > kMaxDepth) throw ManifestParseException();
        ptree tree;
        boost::property_tree::read_xml(in, tree);
        MapAttributes(tree);
        out.swap(tree);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        throw ManifestParseException();
    }
}

void DocumentParser::ReadJson(std::stringstream& in, ptree& out) {
    try {
        if (JsonDepth(in.view()) > kMaxDepth) throw ManifestParseException();
        // Parsed in the wide form, as every JSON text of the system, so invalid UTF-8 fails.
        std::wstringstream wide(StringEncoding::Widen(in.str()));
        boost::property_tree::wptree parsed;
        boost::property_tree::read_json(wide, parsed);
        ptree tree;
        NarrowKeepingKeys(parsed, tree);
        out.swap(tree);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        throw ManifestParseException();
    }
}

}  // namespace qrn
