/*
 * Checks how a transfer is described as a property tree: unset texts show as a question mark, set
 * ones as they are, and DescribeTransferId writes the id alone where Describe writes all five
 * keys.
 */
#include "qrn/manifest/TransferParams.h"

#include <gtest/gtest.h>

namespace qrn {
namespace {

TEST(TransferParams, DefaultsDescribeAsPlaceholders) {
    const TransferParams params;
    boost::property_tree::ptree tree;
    params.Describe(tree);
    ASSERT_EQ(tree.size(), 5u);
    const char* keys[] = {"transferId", "partnerId", "packageId", "versionId", "destPath"};
    // A property tree keeps its children in the order they were added, so walking both lists side
    // by side also fixes the order of the keys.
    auto it = tree.begin();
    for (const char* key : keys) {
        EXPECT_EQ(it->first, key);
        EXPECT_EQ(it->second.data(), "?");
        ++it;
    }
    EXPECT_FALSE(params.suspended);
    EXPECT_TRUE(params.preallocate);
    EXPECT_EQ(params.progressMode, 0);
}

TEST(TransferParams, SettersChainAndDescribeTransferIdAlone) {
    TransferParams params;
    params.SetPartnerId("pa").SetPackageId("pk.app").SetVersionId("2.0");
    params.transferId = "t-1";
    boost::property_tree::ptree tree;
    params.Describe(tree);
    EXPECT_EQ(tree.get<std::string>("partnerId"), "pa");
    EXPECT_EQ(tree.get<std::string>("packageId"), "pk.app");
    EXPECT_EQ(tree.get<std::string>("versionId"), "2.0");
    boost::property_tree::ptree only;
    params.DescribeTransferId(only);
    ASSERT_EQ(only.size(), 1u);
    EXPECT_EQ(only.get<std::string>("transferId"), "t-1");
}

}  // namespace
}  // namespace qrn
