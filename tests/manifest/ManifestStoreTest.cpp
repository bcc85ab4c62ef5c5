#include <string>

#include <boost/filesystem.hpp>

#include "qrn/file/posix/FilesystemImpl.h"
#include "qrn/manifest/ManifestStore.h"
#include "qrn/manifest/TransferManifest.h"
#include "qrn/testing/TempDir.h"

#include <gtest/gtest.h>

namespace qrn {
namespace {

// The platform file system with its application-data folder moved into a temp folder.
class TempFilesystem : public file::posix::FilesystemImpl {
public:
    explicit TempFilesystem(std::string root) : root_(std::move(root)) {}
    std::string GetApplicationDataPath(ResourceDomain) const override { return root_; }

private:
    std::string root_;
};

class ManifestStoreTest : public ::testing::Test {
protected:
    static constexpr const char* kFolder = "Vendor/App/transfers";

    TransferManifest Manifest(const std::string& id) {
        TransferParams params;
        params.transferId = id;
        params.SetPartnerId("pa").SetPackageId("pk").SetVersionId("?");
        params.destPath = "/home/user/Apps dir";
        params.preallocate = false;
        params.suspended = true;
        params.progressMode = 1;
        return TransferManifest(params);
    }

    bool Exists(const std::string& relative) const {
        return boost::filesystem::exists(temp / relative);
    }

    testing::TempDir temp;
    TempFilesystem filesystem{temp.Path()};
    JsonTempFileManifestStore<TransferManifest> store{kFolder, filesystem};
};

TEST_F(ManifestStoreTest, PutWritesTheFiveKeysAndGetReadsThemBack) {
    ASSERT_TRUE(store.Put("t-1", Manifest("t-1")));
    const std::string text = temp.Read("Vendor/App/transfers/t-1.json");
    EXPECT_EQ(text,
              "{\"transferId\":\"t-1\",\"partnerId\":\"pa\",\"packageId\":\"pk\","
              "\"versionId\":\"?\",\"destPath\":\"\\/home\\/user\\/Apps dir\"}\n");

    TransferManifest read;
    ASSERT_TRUE(store.Get("t-1", read));
    EXPECT_EQ(read.params.transferId, "t-1");
    EXPECT_EQ(read.params.partnerId, "pa");
    EXPECT_EQ(read.params.packageId, "pk");
    EXPECT_EQ(read.params.versionId, "?");
    EXPECT_EQ(read.params.destPath, "/home/user/Apps dir");
    // Nothing else is stored: the rest reads back as defaults.
    EXPECT_TRUE(read.params.preallocate);
    EXPECT_FALSE(read.params.suspended);
    EXPECT_EQ(read.params.progressMode, 0);
}

TEST_F(ManifestStoreTest, PutNeverOverwrites) {
    ASSERT_TRUE(store.Put("t-1", Manifest("t-1")));
    const std::string before = temp.Read("Vendor/App/transfers/t-1.json");
    TransferManifest other = Manifest("t-1");
    other.params.destPath = "/elsewhere";
    EXPECT_FALSE(store.Put("t-1", other));
    EXPECT_EQ(temp.Read("Vendor/App/transfers/t-1.json"), before);
    // Replacing takes a delete first.
    EXPECT_TRUE(store.Delete("t-1"));
    EXPECT_TRUE(store.Put("t-1", other));
    TransferManifest read;
    ASSERT_TRUE(store.Get("t-1", read));
    EXPECT_EQ(read.params.destPath, "/elsewhere");
}

TEST_F(ManifestStoreTest, GetFailures) {
    TransferManifest read;
    EXPECT_FALSE(store.Get("never", read));
    struct Case {
        const char* what;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"invalid JSON", "{\"transferId\":"},
        {"missing destPath",
         R"({"transferId":"x","partnerId":"pa","packageId":"pk","versionId":"v"})"},
        {"not an object", "[1,2]"},
        {"empty file", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        temp.Write("Vendor/App/transfers/bad.json", c.text);
        EXPECT_FALSE(store.Get("bad", read));
    }
    // Empty values are accepted.
    temp.Write("Vendor/App/transfers/empty.json",
               R"({"transferId":"","partnerId":"","packageId":"","versionId":"","destPath":""})");
    EXPECT_TRUE(store.Get("empty", read));
    EXPECT_EQ(read.params.transferId, "");
}

TEST_F(ManifestStoreTest, DeletePrunesEmptiedFolders) {
    ASSERT_TRUE(store.Put("a", Manifest("a")));
    ASSERT_TRUE(store.Put("b", Manifest("b")));
    EXPECT_TRUE(store.Delete("a"));
    EXPECT_FALSE(Exists("Vendor/App/transfers/a.json"));
    EXPECT_TRUE(Exists("Vendor/App/transfers"));  // still holds b
    EXPECT_FALSE(store.Delete("a"));
    EXPECT_FALSE(store.Delete("unknown"));
    EXPECT_TRUE(store.Delete("b"));
    EXPECT_FALSE(Exists("Vendor"));
    EXPECT_TRUE(boost::filesystem::exists(temp.Path()));
}

TEST_F(ManifestStoreTest, IdentifiersCannotLeaveTheFolder) {
    EXPECT_FALSE(store.Put("../../escaped", Manifest("x")));
    EXPECT_FALSE(Exists("escaped.json"));
    EXPECT_FALSE(Exists("Vendor/escaped.json"));
    TransferManifest read;
    temp.Write("Vendor/outside.json",
               R"({"transferId":"","partnerId":"","packageId":"","versionId":"","destPath":""})");
    EXPECT_FALSE(store.Get("../outside", read));
    EXPECT_FALSE(store.Delete("../outside"));
    EXPECT_TRUE(Exists("Vendor/outside.json"));
}

}  // namespace
}  // namespace qrn
