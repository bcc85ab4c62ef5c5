/*
 * Pins down the JSON text that Json::WritePtree produces and the trees that Json::ReadPtree builds
 * from text. Two helpers wrap the stream calls, so the tests can compare strings with trees
 * directly and run round trips. The cases cover escaping, arrays, dotted keys and the exceptions
 * for bad input.
 */
#include <boost/property_tree/json_parser.hpp>

#include "qrn/common/Json.h"

#include <gtest/gtest.h>

namespace qrn {
namespace {

using ptree = boost::property_tree::ptree;

std::string Write(ptree tree) {
    std::stringstream out;
    Json::WritePtree(out, tree);
    return out.str();
}

ptree Read(const std::string& text) {
    std::stringstream in(text);
    ptree tree;
    Json::ReadPtree(in, tree);
    return tree;
}

TEST(JsonTest, WritesCompactUtf8WithTrailingLineFeedAndReadsItBack) {
    ptree tree;
    tree.put("a", "\xC3\xA9");  // é
    const std::string text = Write(tree);
    EXPECT_EQ(text, "{\"a\":\"\xC3\xA9\"}\n");
    EXPECT_EQ(Read(text), tree);
}

TEST(JsonTest, EscapesAsTheWideWriterDoes) {
    struct Case {
        std::string value;
        std::string json;
    };
    // The json column is the text expected between the quotes. Escaping by number starts at
    // U+0100. Beyond U+FFFF the code point is split first: U+1F600 less 0x10000 is 0xF600, which
    // gives D83D and DE00.
    const std::vector<Case> cases = {
        {"q\"b\\s/", R"(q\"b\\s\/)"},
        {"\b\f\n\r\t", R"(\b\f\n\r\t)"},
        {std::string("\x01", 1), R"(\u0001)"},
        {"\xC3\xBF", "\xC3\xBF"},                 // U+00FF stays itself
        {"\xC4\x80", R"(\u0100)"},                // U+0100 is escaped
        {"\xE2\x82\xAC", R"(\u20AC)"},            // euro sign, upper-case hex
        {"\xF0\x9F\x98\x80", R"(\uD83D\uDE00)"},  // one escape per UTF-16 code unit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        ptree tree;
        tree.put("k", c.value);
        EXPECT_EQ(Write(tree), "{\"k\":\"" + c.json + "\"}\n");
        EXPECT_EQ(Read(Write(tree)).get<std::string>("k"), c.value);
    }
}

TEST(JsonTest, ArraysNumbersAndOrderAreKept) {
    ptree tree;
    tree.put("z", 1);
    ptree array;
    // A property tree has no array type; children with empty keys stand for the elements.
    for (const char* v : {"x", "y"}) array.push_back({"", ptree(v)});
    tree.add_child("list", array);
    tree.put("a", true);
    // The tree stores text only, so the number 1 and the value true come out quoted.
    EXPECT_EQ(Write(tree), "{\"z\":\"1\",\"list\":[\"x\",\"y\"],\"a\":\"true\"}\n");
    const ptree back = Read("{\"list\":[\"x\",\"y\"]}");
    ASSERT_EQ(back.get_child("list").size(), 2u);
    EXPECT_EQ(back.get_child("list").front().first, "");
}

TEST(JsonTest, DottedKeyBecomesNestedNodes) {
    const ptree tree = Read("{\"first.second\":\"v\"}");
    EXPECT_EQ(tree.get<std::string>("first.second"), "v");
    EXPECT_EQ(tree.get_child("first").size(), 1u);
    // Empty fragments stay empty keys instead of tripping the tree's path walk.
    const ptree odd = Read("{\"a.\":\"1\",\".b\":\"2\",\"a.c\":\"3\"}");
    // "a." makes node a with an empty-named child, and "a.c" adds c to that same a, hence two
    // children.
    EXPECT_EQ(odd.get_child("a").size(), 2u);
    EXPECT_EQ(odd.get_child("a").front().first, "");
    EXPECT_EQ(odd.get_child("a").back().second.data(), "3");
    // ".b" starts with an empty fragment, so the root gets an empty-named node that holds b.
    EXPECT_EQ(odd.back().first, "");
    EXPECT_EQ(odd.back().second.get<std::string>("b"), "2");
}

TEST(JsonTest, ErrorsReachTheCaller) {
    EXPECT_THROW(Read("{\"a\":"), boost::property_tree::json_parser_error);
    // Bad UTF-8 surfaces as the conversion error, not as a parser error.
    EXPECT_THROW(Read("{\"a\":\"\xFF\"}"), std::range_error);
    // A node with both a value and a child has no JSON form, so writing it must fail.
    ptree mixed("value");
    mixed.put("child", "x");
    EXPECT_THROW(Write(mixed), boost::property_tree::json_parser_error);
}

}  // namespace
}  // namespace qrn
