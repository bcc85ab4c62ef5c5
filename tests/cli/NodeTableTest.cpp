#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "NodeTable.h"

#include <gtest/gtest.h>

namespace qrn::cli {
namespace {

// Each node of the statistics is one line of the table whatever its name holds: the first case
// is the input with which the node_statistics fuzz target found a name that broke its line.
TEST(NodeTableTest, EveryNodeIsOneLineWhateverItsName) {
    struct Case {
        std::string json;
        std::size_t nodes;
    };
    const std::vector<Case> cases = {
        {"[{\"Node\":\"a.test:808pack\\nes/\",\"WeigjjVjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjj*jjjjjhjjjjj"
         "jjjjjj1jjjjjjjjjjjjjjBytes\":\"x\"},7]\n",
         1},
        {"[{\"Node\":\"" + std::string(300, 'n') + "\",\"Requests\":\"3\"},{\"Node\":\"b\"}]", 2},
        {"[{\"Node\":\"\\u001b[2J\\r\\u0000x\"}]", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const std::optional<std::string> table = NodeStatisticsTable(c.json);
        ASSERT_TRUE(table.has_value());
        EXPECT_EQ(std::count(table->begin(), table->end(), '\n'), 1 + c.nodes);
        EXPECT_TRUE(std::none_of(table->begin(), table->end(), [](char ch) {
            return ch != '\n' && static_cast<unsigned char>(ch) < 0x20;
        }));
    }
    EXPECT_NE(NodeStatisticsTable(cases[1].json)->find(std::string(300, 'n') + "         3"),
              std::string::npos);
    EXPECT_FALSE(NodeStatisticsTable("{\"Node\":\"a\"}").has_value());
}

}  // namespace
}  // namespace qrn::cli
