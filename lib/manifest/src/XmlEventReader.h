#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qrn::detail {

// Receives the parts of an XML document in document order. Text is element content or CDATA
// with character references expanded; an element's text may arrive in several pieces.
class XmlHandler {
public:
    using Attributes = std::vector<std::pair<std::string_view, std::string>>;

    virtual ~XmlHandler() = default;
    virtual void StartElement(std::string_view name, const Attributes& attributes) = 0;
    virtual void EndElement() = 0;
    virtual void Text(std::string_view text) = 0;
    virtual void Comment(std::string_view text) = 0;
};

// A document that is not well-formed for the reader.
class XmlSyntaxError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads `document` in one pass, without building a tree, accepting exactly the documents the
// property-tree XML reader accepts (with comments kept and text untrimmed) and reporting the
// same content: several top-level elements, closing tags whose names are not compared,
// unknown entities kept verbatim; the text ends at its first NUL byte; the declaration,
// processing instructions and DOCTYPE are skipped. Throws XmlSyntaxError; whatever the handler
// throws passes through. Not recursive: nesting costs no stack. Thread-safe.
void ReadXmlEvents(std::string_view document, XmlHandler& handler);

}  // namespace qrn::detail
