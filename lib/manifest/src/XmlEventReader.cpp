/*
 * Walks an XML text once from front to back with a single cursor and reports what it finds to a
 * handler as it goes. The main loop keeps only a count of open elements: it hands everything after
 * a '<' to one node reader, which says whether an element was opened, and treats closing tags and
 * text itself. Element names, attribute names, comments and CDATA are passed as views into the
 * document, while expanded text lives in a buffer that the next run of text overwrites, so a
 * handler copies what it wants to keep.
 */
#include "XmlEventReader.h"

#include <cstddef>

#include <boost/property_tree/detail/rapidxml.hpp>

namespace qrn::detail {
namespace {

// The property-tree reader's own character classes, so that both readers agree on every byte.
using Tables = boost::property_tree::detail::rapidxml::internal::lookup_tables<0>;
using Table = const unsigned char (&)[256];

class Reader {
public:
    // Without a NUL, find gives npos and substr keeps the whole document.
    Reader(std::string_view document, XmlHandler& handler)
        : text_(document.substr(0, document.find('\0'))), handler_(handler) {}

    void Read() {
        // A UTF-8 byte order mark is stepped over; it would otherwise fail as text outside an
        // element.
        if (At(0) == '\xEF' && At(1) == '\xBB' && At(2) == '\xBF') at_ = 3;
        std::size_t depth = 0;
        while (true) {
            // Outside every element only white space and nodes are allowed, and only here may the
            // text end. An empty document therefore succeeds with no events, and a stray closing
            // tag fails in ReadElement, because '/' cannot begin a name.
            if (depth == 0) {
                Skip(Tables::lookup_whitespace);
                if (At(at_) == '\0') return;
                if (At(at_) != '<') Fail("expected <");
                ++at_;
                depth += ReadNode();
                continue;
            }
            const char next = At(at_);
            if (next == '<' && At(at_ + 1) == '/') {
                // Closing tags are not matched against their element, as in the tree reader.
                at_ += 2;
                Skip(Tables::lookup_node_name);
                Skip(Tables::lookup_whitespace);
                if (At(at_) != '>') Fail("expected >");
                ++at_;
                handler_.EndElement();
                // Cannot go below zero, as this branch runs only with an element open. For
                // <a><b/></a> the depth goes to 1, stays 1 over <b/>, and returns to 0 here.
                --depth;
            } else if (next == '<') {
                ++at_;
                depth += ReadNode();
            } else if (next == '\0') {
                Fail("unexpected end of data");
            } else {
                // The next character is neither '<' nor the end, so at least one is consumed and
                // the loop always advances.
                Expand(Tables::lookup_text, content_);
                handler_.Text(content_);
            }
        }
    }

private:
    // Gives NUL past the end. The text itself holds none, so NUL means the end and lookahead such
    // as At(at_ + 1) needs no bounds check; the character tables used for skipping exclude it,
    // which stops their loops there.
    char At(std::size_t i) const { return i < text_.size() ? text_[i] : '\0'; }

    static bool In(Table table, char c) { return table[static_cast<unsigned char>(c)] != 0; }

    void Skip(Table table) {
        while (In(table, At(at_))) ++at_;
    }

    [[noreturn]] static void Fail(const char* what) { throw XmlSyntaxError(what); }

    // Past the first `terminator` at or after at_.
    void SkipPast(std::string_view terminator) {
        const auto found = text_.find(terminator, at_);
        if (found == std::string_view::npos) Fail("unexpected end of data");
        at_ = found + terminator.size();
    }

    // The node after '<'; 1 when an element was opened and its content follows.
    std::size_t ReadNode() {
        const std::string_view rest = text_.substr(at_);
        if (rest.starts_with('?')) {
            // Declaration or processing instruction: skipped either way.
            ++at_;
            SkipPast("?>");
            return 0;
        }
        if (rest.starts_with("!--")) {
            // Stepping over the opening dashes first keeps them from counting as part of the
            // terminator, so "<!-->" does not close itself.
            at_ += 3;
            const std::size_t begin = at_;
            SkipPast("-->");
            // at_ is now past the three characters of the terminator: for "<!--ab-->" at the start
            // of the text, begin is 4 and at_ is 9, which leaves a length of 2.
            handler_.Comment(text_.substr(begin, at_ - 3 - begin));
            return 0;
        }
        if (rest.starts_with("![CDATA[")) {
            at_ += 8;
            const std::size_t begin = at_;
            SkipPast("]]>");
            handler_.Text(text_.substr(begin, at_ - 3 - begin));
            return 0;
        }
        // The character after the eight of "!DOCTYPE" must be white space; otherwise the construct
        // falls to the general "<!" case below, which ends at the first '>' even inside brackets.
        if (rest.starts_with("!DOCTYPE") && In(Tables::lookup_whitespace, At(at_ + 8))) {
            at_ += 9;
            SkipDoctype();
            return 0;
        }
        if (rest.starts_with('!')) {
            // Any other "<!" construct, up to the next '>'.
            ++at_;
            SkipPast(">");
            return 0;
        }
        return ReadElement();
    }

    // A '>' inside square brackets does not end the declaration, so in <!DOCTYPE a [<!ELEMENT a
    // ANY>]> only the last one does. The inner loop counts nested brackets and leaves at_ after
    // the matching one.
    void SkipDoctype() {
        while (At(at_) != '>') {
            const char c = At(at_);
            if (c == '\0') Fail("unexpected end of data");
            ++at_;
            if (c != '[') continue;
            std::size_t depth = 1;
            while (depth > 0) {
                const char inner = At(at_);
                if (inner == '\0') Fail("unexpected end of data");
                if (inner == '[') ++depth;
                if (inner == ']') --depth;
                ++at_;
            }
        }
        ++at_;
    }

    std::size_t ReadElement() {
        const std::size_t nameBegin = at_;
        Skip(Tables::lookup_node_name);
        if (at_ == nameBegin) Fail("expected element name");
        const std::string_view name = text_.substr(nameBegin, at_ - nameBegin);
        Skip(Tables::lookup_whitespace);
        ReadAttributes();
        if (At(at_) == '>') {
            ++at_;
            handler_.StartElement(name, attributes_);
            return 1;
        }
        if (At(at_) != '/' || At(at_ + 1) != '>') Fail("expected >");
        at_ += 2;
        // An empty element yields both events at once and returns 0, since no closing tag will
        // follow to lower the depth.
        handler_.StartElement(name, attributes_);
        handler_.EndElement();
        return 0;
    }

    void ReadAttributes() {
        attributes_.clear();
        // White space between attributes is optional, and repeated names are kept in document
        // order rather than rejected.
        while (In(Tables::lookup_attribute_name, At(at_))) {
            const std::size_t nameBegin = at_;
            ++at_;
            Skip(Tables::lookup_attribute_name);
            const std::string_view name = text_.substr(nameBegin, at_ - nameBegin);
            Skip(Tables::lookup_whitespace);
            if (At(at_) != '=') Fail("expected =");
            ++at_;
            Skip(Tables::lookup_whitespace);
            const char quote = At(at_);
            if (quote != '\'' && quote != '"') Fail("expected ' or \"");
            ++at_;
            std::string value;
            // The table stops only at the quote that opened the value, or at the end of the text,
            // so the other kind of quote may appear inside. The check after it tells the two cases
            // apart.
            Expand(
                quote == '\'' ? Tables::lookup_attribute_data_1 : Tables::lookup_attribute_data_2,
                value);
            if (At(at_) != quote) Fail("expected ' or \"");
            ++at_;
            attributes_.emplace_back(name, std::move(value));
            Skip(Tables::lookup_whitespace);
        }
    }

    // Reads characters of class `table` into `out`, expanding the five named entities and
    // numeric character references (as UTF-8); any other '&' stays as it is.
    void Expand(Table table, std::string& out) {
        out.clear();
        while (In(table, At(at_))) {
            const std::string_view rest = text_.substr(at_);
            if (rest.starts_with('&')) {
                const std::size_t before = at_;
                // The cursor moves past the whole entity and the output is not scanned again, so
                // "&amp;lt;" becomes "&lt;" and not '<'.
                if (ExpandEntity(rest, out)) continue;
                at_ = before;
            }
            out += text_[at_];
            ++at_;
        }
    }

    bool ExpandEntity(std::string_view rest, std::string& out) {
        static constexpr std::pair<std::string_view, char> kNamed[] = {
            {"&amp;", '&'}, {"&apos;", '\''}, {"&quot;", '"'}, {"&gt;", '>'}, {"&lt;", '<'}};
        for (const auto& [entity, character] : kNamed) {
            if (rest.starts_with(entity)) {
                out += character;
                at_ += entity.size();
                return true;
            }
        }
        if (!rest.starts_with("&#")) return false;
        const bool hexadecimal = rest.starts_with("&#x");
        at_ += hexadecimal ? 3 : 2;
        const unsigned long base = hexadecimal ? 16 : 10;
        // The tree reader's digit table holds hexadecimal digits for either base, and its sum
        // wraps as an unsigned long does.
        unsigned long code = 0;
        // For "&#65;" the code goes 6, then 6 * 10 + 5 = 65, which is 'A'; "&#x41;" reaches the
        // same through 4 * 16 + 1.
        while (true) {
            const unsigned char digit = Tables::lookup_digits[static_cast<unsigned char>(At(at_))];
            if (digit == 0xFF) break;
            code = code * base + digit;
            ++at_;
        }
        AppendUtf8(code, out);
        if (At(at_) != ';') Fail("expected ;");
        ++at_;
        return true;
    }

    // The leading byte carries the length mark and the top bits, each following byte six more:
    // 0x20AC becomes E2 82 AC.
    static void AppendUtf8(unsigned long code, std::string& out) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x110000) {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            Fail("invalid numeric character entity");
        }
    }

    const std::string_view text_;
    XmlHandler& handler_;
    std::size_t at_ = 0;
    // Reused from element to element.
    XmlHandler::Attributes attributes_;
    std::string content_;
};

}  // namespace

void ReadXmlEvents(std::string_view document, XmlHandler& handler) {
    Reader(document, handler).Read();
}

}  // namespace qrn::detail
