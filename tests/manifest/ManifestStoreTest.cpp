/*
 * Checks how a manifest store keeps transfer records as JSON files, one per id, under a folder of
 * a test filesystem rooted in a temporary directory. Many tests put a manifest, then compare the
 * raw file or the values that Get returns, so both the stored format and the round trip are
 * pinned. Others write hand-made text past the store and look at what Get makes of it. Put refuses
 * an id that is already stored, so a test that replaces a record calls Delete first.
 */
#include <algorithm>
#include <csignal>
#include <memory>
#include <set>
#include <string>

#include <boost/filesystem.hpp>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qrn/manifest/ManifestStore.h"
#include "qrn/manifest/TransferManifest.h"
#include "qrn/testing/TempDir.h"
#include "qrn/testing/TestFilesystem.h"

#include <gtest/gtest.h>

namespace qrn {
namespace {

class ManifestStoreTest : public ::testing::Test {
protected:
    static constexpr const char* kFolder = "Vendor/App/transfers";

    // Sets preallocate, suspended and progressMode to something other than what a fresh manifest
    // holds (true, false and 0), so that a Get returning the defaults proves that these settings
    // were not stored.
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

    // The order of these three members matters: they are built top to bottom and destroyed in
    // reverse. The filesystem needs the path of the directory, and the store is handed the
    // filesystem, so moving one above what it depends on would use an object that is not built
    // yet.
    testing::TempDir temp;
    testing::TestFilesystem filesystem{temp.Path()};
    JsonTempFileManifestStore<TransferManifest> store{kFolder, filesystem};
};

TEST_F(ManifestStoreTest, PutWritesTheFiveKeysAndTheTrustAndGetReadsThemBack) {
    ASSERT_TRUE(store.Put("t-1", Manifest("t-1")));
    const std::string text = temp.Read("Vendor/App/transfers/t-1.json");
    // The comparison covers the whole file, so it also fixes the order of the keys, the escaped
    // slashes, the flag written as a string, the empty key list written as an empty string, and
    // the closing newline. A change to any of these breaks the test even if Get would still cope.
    EXPECT_EQ(text,
              "{\"transferId\":\"t-1\",\"partnerId\":\"pa\",\"packageId\":\"pk\","
              "\"versionId\":\"?\",\"destPath\":\"\\/home\\/user\\/Apps dir\","
              "\"signaturesRequired\":\"false\",\"publicKeys\":\"\"}\n");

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
    EXPECT_FALSE(read.params.signaturesRequired);
    EXPECT_TRUE(read.params.publicKeys.empty());

    TransferManifest keyed = Manifest("t-2");
    keyed.params.publicKeys = {"key1", "key2"};
    keyed.params.signaturesRequired = true;
    ASSERT_TRUE(store.Put("t-2", keyed));
    EXPECT_NE(temp.Read("Vendor/App/transfers/t-2.json")
                  .find(R"("signaturesRequired":"true","publicKeys":["key1","key2"])"),
              std::string::npos);
    ASSERT_TRUE(store.Get("t-2", read));
    EXPECT_EQ(read.params.publicKeys, (std::vector<std::string>{"key1", "key2"}));
    EXPECT_TRUE(read.params.signaturesRequired);
}

TEST_F(ManifestStoreTest, ARecordFromBeforeTheTrustWasKeptStillReads) {
    temp.Write("Vendor/App/transfers/old.json",
               R"({"transferId":"old","partnerId":"pa","packageId":"pk","versionId":"v",)"
               R"("destPath":"/d"})");
    TransferManifest read;
    // Both trust keys are absent here, which counts as no signature required. With just one of the
    // two present the record is refused, as GetFailures shows.
    ASSERT_TRUE(store.Get("old", read));
    EXPECT_EQ(read.params.destPath, "/d");
    EXPECT_FALSE(read.params.signaturesRequired);
    EXPECT_TRUE(read.params.publicKeys.empty());
}

// The files found in the destination at the start and the time a service found the transfer
// completed read back as written; records without them (older ones) read as not knowing them.
TEST_F(ManifestStoreTest, ExistingFilesAndCompletionReadBack) {
    TransferManifest record = Manifest("t-1");
    // The set has a plain name, one with multi-byte UTF-8 letters and one ending in a byte that is
    // not valid UTF-8, so names have to survive byte for byte.
    record.params.existingFiles = std::make_shared<std::set<std::string>>(
        std::set<std::string>{"bin/run", "d\xC3\xA9j\xC3\xA0/vu", "odd\xFF"});
    record.completedAt = 1766000000;
    ASSERT_TRUE(store.Put("t-1", record));
    TransferManifest read;
    ASSERT_TRUE(store.Get("t-1", read));
    ASSERT_TRUE(read.params.existingFiles);
    EXPECT_EQ(*read.params.existingFiles, *record.params.existingFiles);
    EXPECT_EQ(read.completedAt, record.completedAt);

    TransferManifest none = Manifest("t-2");
    // An empty set differs from a null pointer: it says that the destination was looked at and
    // held nothing. The same read object is reused, so Get also has to clear the file names and
    // completion time left from t-1.
    none.params.existingFiles = std::make_shared<std::set<std::string>>();
    ASSERT_TRUE(store.Put("t-2", none));
    ASSERT_TRUE(store.Get("t-2", read));
    ASSERT_TRUE(read.params.existingFiles);
    EXPECT_TRUE(read.params.existingFiles->empty());
    EXPECT_FALSE(read.completedAt);

    ASSERT_TRUE(store.Put("t-3", Manifest("t-3")));
    ASSERT_TRUE(store.Get("t-3", read));
    EXPECT_FALSE(read.params.existingFiles);
    std::vector<std::string> ids = store.Ids();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"t-1", "t-2", "t-3"}));

    // Damaged entries refuse the record rather than forget a file.
    for (const char* files : {R"("existingFiles":["zz"])", R"("existingFiles":"x")",
                              R"("existingFiles":[""])", R"("completedAt":"soon")"}) {
        SCOPED_TRACE(files);
        temp.Write("Vendor/App/transfers/bad.json",
                   std::string(R"({"transferId":"bad","partnerId":"pa","packageId":"pk",)") +
                       R"("versionId":"v","destPath":"/d",)" + files + "}");
        EXPECT_FALSE(store.Get("bad", read));
    }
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
    std::vector<Case> cases = {
        {"invalid JSON", "{\"transferId\":"},
        {"missing destPath",
         R"({"transferId":"x","partnerId":"pa","packageId":"pk","versionId":"v"})"},
        {"not an object", "[1,2]"},
        {"empty file", ""},
    };
    // A trust requirement that is not whole reads as no record, never as "no signature needed".
    const std::string head =
        R"({"transferId":"bad","partnerId":"pa","packageId":"pk","versionId":"v","destPath":"/d",)";
    // The two trust keys must agree: true goes with a list of keys, false with none, and neither
    // key may stand alone. Each text below breaks one of these rules or has a value of the wrong
    // shape.
    cases.push_back({"keys without the requirement", head + R"("publicKeys":["k"]})"});
    cases.push_back({"the requirement without keys", head + R"("signaturesRequired":"true"})"});
    cases.push_back({"the requirement not a flag",
                     head + R"("signaturesRequired":"yes","publicKeys":["k"]})"});
    cases.push_back({"keys not a list",
                     head + R"("signaturesRequired":"true","publicKeys":"k"})"});
    cases.push_back({"a key that is an object",
                     head + R"("signaturesRequired":"true","publicKeys":[{"k":"v"}]})"});
    cases.push_back({"keys said not to be needed",
                     head + R"("signaturesRequired":"false","publicKeys":["k"]})"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        temp.Write("Vendor/App/transfers/bad.json", c.text);
        EXPECT_FALSE(store.Get("bad", read));
    }
    // Empty values are accepted.
    temp.Write("Vendor/App/transfers/empty.json",
               R"({"transferId":"","partnerId":"","packageId":"","versionId":"","destPath":""})");
    // An empty destPath passes where a missing one fails above, so presence is what Get requires
    // of these keys.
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
    // Removing the last record takes transfers, App and Vendor with it, each being empty by then.
    // The climb stops at the root of the test filesystem, which has to survive.
    EXPECT_TRUE(store.Delete("b"));
    EXPECT_FALSE(Exists("Vendor"));
    EXPECT_TRUE(boost::filesystem::exists(temp.Path()));
}

// The names in the store's folder, sorted.
std::vector<std::string> Listing(const std::string& folder) {
    std::vector<std::string> names;
    boost::system::error_code error;
    // The overloads taking an error code report failure through it, so a folder that does not
    // exist gives an empty list instead of an exception. The error is tested before the iterator,
    // which ends the loop when opening or advancing fails.
    for (boost::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(ManifestStoreTest, AWriteCutShortLeavesNoRecord) {
    // The child may write only a few bytes, as if killed in the middle of the write; the file
    // size limit makes the write fail with EFBIG (the signal is ignored) instead of ending it.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default SIGXFSZ would kill the child, and the WIFEXITED check in the parent would
        // fail. Ignored, it lets the write return an error that Put has to handle.
        signal(SIGXFSZ, SIG_IGN);
        // Both the soft and the hard limit are 8 bytes, far less than a record. They bind the
        // child process alone, so the parent can still write a full one afterwards.
        const rlimit limit{8, 8};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
        // The exit code carries the result to the parent: 0 when Put refused, 1 when it claimed
        // success, 2 when the limit could not be set. _exit skips destructors and exit handlers,
        // so the child does not tear down the fixture that the parent still uses.
        _exit(store.Put("t-1", Manifest("t-1")) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the cut-short write was reported as stored";
    // Neither an empty nor a partial record under the id, and no temporary file left over.
    EXPECT_FALSE(Exists("Vendor/App/transfers/t-1.json"));
    EXPECT_EQ(Listing(temp / "Vendor/App/transfers"), std::vector<std::string>{});
    // The id is free for a complete record.
    EXPECT_TRUE(store.Put("t-1", Manifest("t-1")));
    TransferManifest read;
    EXPECT_TRUE(store.Get("t-1", read));
}

TEST_F(ManifestStoreTest, WritesLeaveOnlyTheRecord) {
    ASSERT_TRUE(store.Put("t-1", Manifest("t-1")));
    EXPECT_FALSE(store.Put("t-1", Manifest("t-1")));
    EXPECT_EQ(Listing(temp / "Vendor/App/transfers"), std::vector<std::string>{"t-1.json"});
}

TEST_F(ManifestStoreTest, ValuesThatAreNotUtf8ReadBackExactly) {
    const std::vector<std::string> folders = {
        "/tmp/dest-\xff-x",       // a stray byte
        "/tmp/\xc3",              // a sequence cut short at the end
        "/tmp/\xed\xa0\x80",      // an encoded surrogate
        "/tmp/\xc0\xafx",         // an overlong form
        "/tmp/caf\xc3\xa9-\xfe",  // valid text beside a stray byte
    };
    for (const auto& folder : folders) {
        SCOPED_TRACE(folder);
        TransferManifest manifest = Manifest("t-1");
        manifest.params.destPath = folder;
        manifest.params.packageId = "pk\x80";
        ASSERT_TRUE(store.Put("t-1", manifest));
        TransferManifest read;
        ASSERT_TRUE(store.Get("t-1", read));
        EXPECT_EQ(read.params.destPath, folder);
        EXPECT_EQ(read.params.packageId, "pk\x80");
        EXPECT_EQ(read.params.partnerId, "pa");
        // Put refuses an id in use, so the record has to go before the next round stores t-1
        // again.
        EXPECT_TRUE(store.Delete("t-1"));
    }
}

TEST_F(ManifestStoreTest, ExactBytesBesideTheText) {
    TransferManifest manifest = Manifest("t-1");
    // The letter d is 0x64 and the stray byte 0xff, which gives the hexadecimal text 64ff expected
    // below.
    manifest.params.destPath = "d\xff";
    ASSERT_TRUE(store.Put("t-1", manifest));
    // The text stays readable (U+FFFD for the stray byte); the exact bytes follow it.
    EXPECT_EQ(temp.Read("Vendor/App/transfers/t-1.json"),
              "{\"transferId\":\"t-1\",\"partnerId\":\"pa\",\"packageId\":\"pk\","
              "\"versionId\":\"?\",\"destPath\":\"d\\uFFFD\",\"destPathHex\":\"64ff\","
              "\"signaturesRequired\":\"false\",\"publicKeys\":\"\"}\n");
    // Exact bytes that are not hexadecimal make the record unreadable.
    TransferManifest read;
    for (const std::string hex : {"6", "zz"}) {
        SCOPED_TRACE(hex);
        temp.Write("Vendor/App/transfers/bad.json",
                   R"({"transferId":"bad","partnerId":"","packageId":"","versionId":"",)"
                   R"("destPath":"d","destPathHex":")" +
                       hex + "\"}");
        EXPECT_FALSE(store.Get("bad", read));
    }
}

TEST_F(ManifestStoreTest, IdentifiersCannotLeaveTheFolder) {
    // Resolved from Vendor/App/transfers, two steps up lead to Vendor, so a store that followed
    // the id would create Vendor/escaped.json. The test looks there and in the root.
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
