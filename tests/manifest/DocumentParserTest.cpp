#include <string>

#include "qrn/manifest/DocumentParser.h"
#include "qrn/manifest/ManifestException.h"

#include <gtest/gtest.h>

#include "ManifestTestUtil.h"

namespace qrn {
namespace {

using boost::property_tree::ptree;

std::string Keys(const ptree& tree) {
    std::string keys;
    for (const auto& [key, child] : tree) keys += key + "=" + child.data() + ";";
    return keys;
}

TEST(DocumentParser, AttributesFollowElementsAndTheSetStays) {
    const auto tree = testing::ParseXml("<a x=\"1\" y=\"2\"><x>e</x><b z=\"3\"/></a>");
    const ptree& a = tree.get_child("a");
    EXPECT_EQ(Keys(a), "<xmlattr>=;x=e;b=;x=1;y=2;");
    EXPECT_EQ(Keys(a.get_child("b")), "<xmlattr>=;z=3;");
    EXPECT_EQ(a.get_child("x").data(), "e");  // element first
}

TEST(DocumentParser, CommentsKeptAndTextVerbatim) {
    const auto tree = testing::ParseXml("<a>  two  words\n<!-- note --></a>");
    const ptree& a = tree.get_child("a");
    EXPECT_EQ(a.data(), "  two  words\n");
    EXPECT_EQ(a.get_child("<xmlcomment>").data(), " note ");
}

TEST(DocumentParser, MalformedDocumentsAreParseErrors) {
    for (const std::string text : {"<a>", "<a></b", "<a x=1/>", "<<", "<a><b></a>x"}) {
        SCOPED_TRACE(text);
        std::stringstream in(text);
        ptree tree;
        EXPECT_THROW(DocumentParser::ReadXml(in, tree), ManifestParseException);
    }
    for (const std::string text : {"", "{", "{\"a\":}", "[1,]", "{\"a\":\"\xff\"}"}) {
        SCOPED_TRACE(text);
        std::stringstream in(text);
        ptree tree;
        EXPECT_THROW(DocumentParser::ReadJson(in, tree), ManifestParseException);
    }
}

TEST(DocumentParser, XmlDepthFollowsTheParsersLexicalRules) {
    struct Case {
        std::string text;
        std::size_t depth;
    };
    const std::vector<Case> cases = {
        {"<a/>", 0},
        {"<a></a>", 1},
        {"<a><b><c/></b></a>", 2},
        {"<a><b></b><c><d></d></c></a>", 3},
        {"<a x=\"/>\" y='>'><b/></a>", 1},
        {"<a><!-- <b><c> --></a>", 1},
        {"<a><![CDATA[<b><c>]]></a>", 1},
        {"<?xml version=\"1.0\"?><?pi <b> ?><a/>", 0},
        {"<!DOCTYPE a [<!ELEMENT a (b)> <!ENTITY x \"<c>\">]><a><b></b></a>", 2},
        {"<!other <b> ><a></a>", 1},
        {"<a><b>", 2},
        {"<a><!-- unterminated <b><c>", 1},
        // Names may hold quotes; a quote there does not open a value.
        {"<a\"><b\"><c/></b\"></a\">", 2},
        {"<a x\"y='1'><b></b></a>", 2},
        // Parsing stops inside a malformed tag, and at a NUL byte.
        {"<a><b x></b></a>", 2},
        {"<a><b x=1><c><d>", 2},
        {std::string("<a/>\0<b><c>", 11), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(DocumentParser::XmlDepth(c.text), c.depth);
    }
    EXPECT_EQ(DocumentParser::JsonDepth(R"({"a":[1,{"b":"[[[{{"}],"c":"\"[["})"), 3u);
}

TEST(DocumentParser, DeepNestingIsRefusedWithoutCrashing) {
    const std::size_t limit = DocumentParser::kMaxDepth;
    auto nested = [](std::size_t depth, const std::string& open, const std::string& close) {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i) text += open;
        for (std::size_t i = 0; i < depth; ++i) text += close;
        return text;
    };
    EXPECT_NO_THROW(testing::ParseXml(nested(limit, "<a>", "</a>")));
    EXPECT_THROW(testing::ParseXml(nested(limit + 1, "<a>", "</a>")), ManifestParseException);
    // Far deeper than any stack would survive if the parser were reached.
    EXPECT_THROW(testing::ParseXml(nested(1000000, "<a>", "")), ManifestParseException);
    EXPECT_THROW(testing::ParseXml("<a\">" + nested(1000000, "<b x='\"'>", "")),
                 ManifestParseException);
    EXPECT_NO_THROW(testing::ParseJson(nested(limit, "[", "]")));
    EXPECT_THROW(testing::ParseJson(nested(limit + 1, "[", "]")), ManifestParseException);
    EXPECT_THROW(testing::ParseJson(nested(1000000, "{\"a\":", "")), ManifestParseException);
}

}  // namespace
}  // namespace qrn
