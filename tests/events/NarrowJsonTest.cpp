/*
 * Pins down the text that NarrowJson makes of a property tree: escaping, the marker strings that
 * stand for empty containers, the choice between object and array, and the trees it refuses. Trees
 * are built in the test and compared with complete output, including the newline at the end.
 */
#include <boost/property_tree/json_parser.hpp>

#include <gtest/gtest.h>

#include "NarrowJson.h"

namespace qrn {
namespace {

using ptree = boost::property_tree::ptree;

TEST(NarrowJsonTest, EscapesLikeTheWideWriterButPassesUtf8Through) {
    struct Case {
        std::string value;
        std::string json;
    };
    const std::vector<Case> cases = {
        {"q\"b\\s/", R"(q\"b\\s\/)"},
        {"\b\f\n\r\t", R"(\b\f\n\r\t)"},
        {std::string("\x01\x1F", 2), R"(\u0001\u001F)"},
        {"\x7F", "\x7F"},
        {"\xC3\xA9", "\xC3\xA9"},                  // U+00E9
        {"\xE2\x82\xAC", "\xE2\x82\xAC"},          // U+20AC, escaped by the wide writer
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // outside the basic plane
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        ptree tree;
        tree.put("k", c.value);
        EXPECT_EQ(NarrowJson::ToString(tree), "{\"k\":\"" + c.json + "\"}\n");
    }
}

TEST(NarrowJsonTest, MarkersBecomeEmptyContainersAtAnyDepth) {
    ptree tree;
    tree.put("a", "1");
    tree.put("dimensions", NarrowJson::EmptyObject);
    // The dot in the path makes two levels, so the marker sits inside nested.
    tree.put("nested.list", NarrowJson::EmptyArray);
    ptree element;
    element.put_value(NarrowJson::EmptyObject);
    tree.get_child("nested").push_back({"", element});  // mixed keys: still an object
    EXPECT_EQ(NarrowJson::ToString(tree),
              "{\"a\":\"1\",\"dimensions\":{},\"nested\":{\"list\":[],\"\":{}}}\n");

    // Only the exact marker text counts.
    ptree near;
    near.put("d", NarrowJson::EmptyObject + " ");
    EXPECT_EQ(NarrowJson::ToString(near), "{\"d\":\"" + NarrowJson::EmptyObject + " \"}\n");
}

TEST(NarrowJsonTest, RootShapes) {
    struct Case {
        const char* name;
        ptree tree;
        std::string json;
    };
    // Children that all have an empty key make an array; this holds for objects and for plain
    // values alike.
    ptree batch;
    for (const char* id : {"n1", "n2"}) {
        ptree element;
        element.put("cdn", id);
        batch.push_back({"", element});
    }
    ptree values;
    values.push_back({"", ptree("x")});
    // A marker is allowed as the data of the root, whereas ordinary text there is refused, as the
    // next test shows.
    const std::vector<Case> cases = {
        {"empty", ptree(), "{}\n"},
        {"empty array marker", ptree(NarrowJson::EmptyArray), "[]\n"},
        {"empty object marker", ptree(NarrowJson::EmptyObject), "{}\n"},
        {"batch", batch, "[{\"cdn\":\"n1\"},{\"cdn\":\"n2\"}]\n"},
        {"array of values", values, "[\"x\"]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NarrowJson::ToString(c.tree), c.json);
    }
}

TEST(NarrowJsonTest, UnrepresentableTreesThrowBeforeWriting) {
    // Here a has both a value and a child, which JSON has no form for. The stream must still be
    // empty after the throw, so the tree has to be checked before the first character goes out.
    ptree mixed;
    mixed.put("a", "v");
    mixed.put("a.b", "w");
    ptree rootValue("text");
    for (const ptree* tree : {&mixed, &rootValue}) {
        std::ostringstream out;
        EXPECT_THROW(NarrowJson::Write(out, *tree), boost::property_tree::json_parser_error);
        EXPECT_EQ(out.str(), "");
    }
}

}  // namespace
}  // namespace qrn
