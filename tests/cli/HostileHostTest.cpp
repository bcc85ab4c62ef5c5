#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "qrn/testing/ChildProcess.h"
#include "qrn/testing/ServiceFixture.h"

#include <gtest/gtest.h>

namespace qrn::testing {
namespace {

namespace fs = boost::filesystem;

// The client against a manifest host and content nodes that answer what an attacker would:
// documents without end, limits overstepped, paths that alias each other, and a destination
// with links planted in it. Each case fails with its own message and exit status, and nothing
// outside the destination changes.
class HostileHostTest : public ServiceFixture {
protected:
    std::map<std::string, std::string> Env() const { return {{"QRN_HOME", home.Path()}}; }
    std::string Host() const { return "127.0.0.1:" + std::to_string(manifestNode->Port()); }
    RunResult Run(const std::vector<std::string>& args) const {
        return RunToEnd(QRN_CLI_PATH, args, Env());
    }
    RunResult Get(const std::string& packageId, const std::string& folder) const {
        return Run({"get", "--host", Host(), "--partner", "partner", "--package", packageId,
                    "--dest", folder, "--threads", "4"});
    }
    // A manifest as an attacker writes it: any files, checksums that need not match.
    void PublishRaw(const std::string& packageId, const std::string& files) {
        manifestNode->AddFile("/manifests/" + packageId + "/current.xml",
                              "<package><id>" + packageId +
                                  "</id><name>H</name><partnerId>partner</partnerId>"
                                  "<versionId>1.0</versionId><files>" +
                                  files + "</files></package>");
    }
    static std::string File(const std::string& path, const std::string& chunk) {
        return "<file><path>" + path + "</path><chunksize>" + chunk +
               "</chunksize><size>4</size><checksums>0000abcd</checksums></file>";
    }

    TempDir home;
    TempDir outside;
};

struct HostileCase {
    const char* name;
    // Publishes package `name` (or breaks what the nodes serve) and plants what it needs in
    // the destination folder.
    std::function<void(const std::string& folder)> arrange;
    int exitCode;
    // The error line, after "qrn: "; "<dest>" stands for the destination folder.
    std::string message;
    // Then `qrn cancel --delete` of the kept transfer: its exit status and message.
    int cancelExitCode = -1;
    std::string cancelMessage;
};

std::string Expand(std::string text, const std::string& folder) {
    const auto at = text.find("<dest>");
    if (at != std::string::npos) text.replace(at, 6, folder);
    return text;
}

TEST_F(HostileHostTest, EachAttackFailsWithItsOwnMessageAndTouchesNothingOutside) {
    const std::string base = "http://" + Host();
    const std::string link = ": nothing is written, made or deleted through links";
    const auto package = [](const std::string& id,
                            std::vector<std::pair<std::string, std::string>> files) {
        PublishedPackage p;
        p.packageId = id;
        p.files = std::move(files);
        return p;
    };
    // A good node list, so that only the attack of each case can fail it.
    Publish(package("good", {{"a.bin", "abcd"}}));
    const std::vector<HostileCase> cases = {
        {"oversized-manifest",
         [&](const std::string&) {
             manifestNode->AddFile("/manifests/oversized-manifest/current.xml",
                                   std::string(16 * 1024 * 1024 + 1, ' '));
         },
         11,
         "PackageUnavailable (1): the package manifest from " + base +
             "/manifests/oversized-manifest/current.xml is larger than 16777216 bytes",
         -1, ""},
        {"chunk-size-over-limit",
         [&](const std::string&) {
             PublishRaw("chunk-size-over-limit", File("a.bin", "67108865"));
         },
         11,
         "PackageUnavailable (1): the package manifest is malformed: chunk size 67108865 for "
         "file \"a.bin\" is above the limit of 67108864",
         -1, ""},
        {"aliasing-paths",
         [&](const std::string&) {
             PublishRaw("aliasing-paths", File("x/y.bin", "4") + File("x//y.bin", "4"));
         },
         11,
         "PackageUnavailable (1): the package manifest is malformed: file \"x//y.bin\" is the "
         "same file as \"x/y.bin\"",
         -1, ""},
        {"planted-file-link",
         [&](const std::string& folder) {
             // The victim has the package file's size, so a size check alone would reuse it.
             Publish(package("planted-file-link", {{"data/a.bin", "package!"}}));
             fs::create_directories(folder + "/data");
             fs::create_symlink(outside / "victim.bin", folder + "/data/a.bin");
         },
         15, "FileAccess (5): a symbolic link is in the way at <dest>/data/a.bin" + link, -1, ""},
        {"planted-folder-link",
         [&](const std::string& folder) {
             Publish(package("planted-folder-link",
                             {{"x/victim.bin", "package!"}, {"x/new/made.bin", "made"}}));
             fs::create_directories(folder);
             fs::create_symlink(outside.Path(), folder + "/x");
         },
         // The cancel deletes the package's files below the destination only: the link's
         // target stays whole.
         15, "FileAccess (5): a symbolic link is in the way at <dest>/x" + link, 0, ""},
        // Answers the client cannot hold are refused as they arrive, never as a lack of memory
        // (libcurl reports a header line over its limit so), and never retried.
        {"manifest-host-header-line",
         [&](const std::string&) {
             Publish(package("manifest-host-header-line", {{"a.bin", "abcd"}}));
             FaultPlan plan;
             plan.extraHeaders = "X-Pad: " + std::string(1024 * 1024, 'a') + "\r\n";
             manifestNode->SetFaultPlan(plan);
         },
         11, "PackageUnavailable (1): the answer for the ", -1, ""},
        {"manifest-host-many-headers",
         [&](const std::string&) {
             Publish(package("manifest-host-many-headers", {{"a.bin", "abcd"}}));
             FaultPlan plan;
             for (int i = 0; i < 40; ++i) {
                 plan.extraHeaders +=
                     "X-Pad-" + std::to_string(i) + ": " + std::string(4096, 'a') + "\r\n";
             }
             manifestNode->SetFaultPlan(plan);
         },
         11, "PackageUnavailable (1): the answer for the ", -1, ""},
        // Last: the node list it breaks is fetched beside every package manifest.
        {"oversized-node-list",
         [&](const std::string&) {
             Publish(package("oversized-node-list", {{"a.bin", "abcd"}}));
             manifestNode->AddFile("/nodes/partner.xml", std::string(1024 * 1024 + 1, ' '));
         },
         11,
         "PackageUnavailable (1): the node list from " + base +
             "/nodes/partner.xml is larger than 1048576 bytes",
         -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        outside.Write("victim.bin", "outside!");
        const std::string folder = dest / c.name;
        c.arrange(folder);

        const RunResult got = Get(c.name, folder);
        manifestNode->SetFaultPlan({});
        EXPECT_EQ(got.exitCode, c.exitCode) << got.out << got.err;
        // A message that ends in a space is the beginning of the line.
        const std::string line = "qrn: " + Expand(c.message, folder);
        EXPECT_NE(got.err.find(line.back() == ' ' ? line : line + "\n"), std::string::npos)
            << got.err;
        EXPECT_EQ(got.err.find("OutOfMemory"), std::string::npos) << got.err;
        EXPECT_EQ(got.err.find("bad_alloc"), std::string::npos) << got.err;
        if (c.cancelExitCode >= 0) {
            const auto at = got.out.find("transfer ");
            ASSERT_NE(at, std::string::npos) << got.out;
            const std::string id = got.out.substr(at + 9, 32);
            const RunResult canceled = Run({"cancel", id, "--delete"});
            EXPECT_EQ(canceled.exitCode, c.cancelExitCode) << canceled.out << canceled.err;
            if (!c.cancelMessage.empty()) {
                EXPECT_NE(canceled.err.find("qrn: " + Expand(c.cancelMessage, folder) + "\n"),
                          std::string::npos)
                    << canceled.err;
            }
        }
        EXPECT_EQ(outside.Read("victim.bin"), "outside!");
        EXPECT_FALSE(fs::exists(outside / "new"));
        EXPECT_EQ(std::distance(fs::directory_iterator(outside.Path()), fs::directory_iterator()),
                  1);
    }
}

// A node whose answers are hostile is that node's failure, as a 500 would be: the other nodes
// deliver, and nothing of the answer counts against the machine or the whole transfer.
struct HostileNodeCase {
    const char* name;
    // The nodes of the list (node 0 is the hostile one).
    std::vector<int> listed;
    std::function<FaultPlan()> plan;
};

TEST_F(HostileHostTest, AHostileNodeIsThatNodesFailureAndTheGoodNodesDeliver) {
    const std::string html =
        "<html>\r\n<head><title>302 Found</title></head>\r\n<body>\r\n<center><h1>302 "
        "Found</h1></center>\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n";
    const std::vector<HostileNodeCase> cases = {
        {"header-line-1MiB",
         {0, 1, 2},
         [] {
             FaultPlan plan;
             plan.extraHeaders = "X-Pad: " + std::string(1024 * 1024, 'a') + "\r\n";
             return plan;
         }},
        {"headers-160KiB",
         {0, 1, 2},
         [] {
             FaultPlan plan;
             for (int i = 0; i < 40; ++i) {
                 plan.extraHeaders +=
                     "X-Pad-" + std::to_string(i) + ": " + std::string(4096, 'a') + "\r\n";
             }
             return plan;
         }},
        // The only node of the list sends each request on with a page of its own, longer than
        // every file: the page is not the answer, so it does not count against the range.
        {"redirect-with-a-page",
         {0},
         [&] {
             FaultPlan plan;
             plan.redirectTo = nodes[1]->Url("");
             plan.redirectBody = html;
             return plan;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PublishedPackage p;
        p.packageId = c.name;
        // Files smaller than the redirect's page, and one of several chunks.
        p.files = {{"a.bin", "abc"}, {"b.bin", "x"}, {"c.bin", PatternBytes(200000, 7)}};
        Publish(p, c.listed);
        for (const auto& [path, bytes] : p.files) nodes[1]->AddFile(p.NodePath(path), bytes);
        nodes[0]->SetFaultPlan(c.plan());
        const std::string folder = dest / c.name;

        // A client folder of its own: nothing learnt of node 0 in an earlier case keeps it from
        // being asked.
        TempDir caseHome;
        const RunResult got = RunToEnd(QRN_CLI_PATH,
                                       {"get", "--host", Host(), "--partner", "partner",
                                        "--package", c.name, "--dest", folder, "--threads", "4"},
                                       {{"QRN_HOME", caseHome.Path()}});
        nodes[0]->SetFaultPlan({});
        EXPECT_EQ(got.exitCode, 0) << got.out << got.err;
        ExpectDelivered(p, folder);
        // The hostile node was asked.
        EXPECT_GT(ChunkRequests()[0], 0);
        for (auto& node : nodes) node->ClearRequests();
    }
}

}  // namespace
}  // namespace qrn::testing
