/*
 * Runs the command-line client against local test servers whose node list or redirects have been
 * rigged, and checks its exit status, its error line and how many requests reached a bystander
 * server. Each row of a table publishes a small package, then overwrites the node list or makes a
 * server redirect or fail, and returns extra arguments for the client. One loop resets the shared
 * servers, arranges the row, runs the client and compares the results. The servers outlive the
 * rows, so the reset has to come before a row's arrangement.
 */
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qrn/publish/Signing.h"
#include "qrn/testing/ChildProcess.h"
#include "qrn/testing/ServiceFixture.h"

#include <gtest/gtest.h>

namespace qrn::testing {
namespace {

// The client against a manifest host that rewrites the node list, and content nodes that send
// their requests elsewhere. A "victim" server stands for whatever the attacker aims the client
// at; it counts what reaches it.
class NodeListBoundsTest : public ServiceFixture {
protected:
    // The key file made here is the one Sign loads later, and the returned public key is what the
    // trusted-key row passes to --public-key.
    NodeListBoundsTest() : publicKey(publish::SigningKey::Generate(keys / "publisher.key")) {}

    std::string Host() const { return "127.0.0.1:" + std::to_string(manifestNode->Port()); }
    static std::string Authority(const TestNode& node) {
        return "127.0.0.1:" + std::to_string(node.Port());
    }
    RunResult Get(const PublishedPackage& package, const std::vector<std::string>& extra) const {
        std::vector<std::string> args = {"get",       "--host",          Host(),
                                         "--partner", package.partnerId, "--package",
                                         package.packageId, "--dest", dest / package.packageId,
                                         "--threads", "4"};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunToEnd(QRN_CLI_PATH, args, {{"QRN_HOME", home.Path()}});
    }
    // Two files of one chunk each: the package of the attack.
    static PublishedPackage TwoFiles(const std::string& id) {
        // The chunk size exceeds both file sizes (3000 and 2000 bytes), so the package has exactly
        // two chunks. The expected 80 requests, and the exact count of 2 for a followed redirect,
        // rest on that.
        PublishedPackage package;
        package.packageId = id;
        package.chunkSize = 4096;
        package.files = {{"a.bin", PatternBytes(3000, 1)}, {"b.bin", PatternBytes(2000, 2)}};
        return package;
    }
    // Signs the manifest (which vouches for the files through their digests), so that a client
    // that trusts the key takes them.
    void Sign(PublishedPackage& package) const {
        // Call this before Publish, so that the manifest served is the signed one.
        const auto key = std::make_shared<publish::SigningKey>(
            publish::SigningKey::Load(keys / "publisher.key"));
        package.SignWith(key);
    }
    // Replaces the partner's node list, so it must follow Publish, which sets up an ordinary one.
    // Hosts go into the XML unescaped, which lets a row put user information in front of an
    // address. The index gives every entry its own id and path: the second host becomes node n1
    // under /p1/, so repeated hosts still make distinct nodes.
    void PublishNodeList(const std::string& partner, const std::vector<std::string>& hosts) {
        std::string xml = "<ArrayOfNodeInfo>";
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            xml += "<NodeInfo><NodeId>n" + std::to_string(i) + "</NodeId><Host>" + hosts[i] +
                   "</Host><Path>/p" + std::to_string(i) + "/</Path></NodeInfo>";
        }
        manifestNode->AddFile("/nodes/" + partner + ".xml", xml + "</ArrayOfNodeInfo>");
    }

    TempDir keys;
    // Must stay declared after keys: members are initialized in declaration order, and generating
    // the key needs that folder.
    const std::string publicKey;
    TempDir home;
    TestNode victim;
    TestNode beyond;
};

struct BoundsCase {
    const char* name;
    // Publishes the package and rearranges the list and the nodes; returns the arguments of
    // the get beyond the usual ones.
    std::function<std::vector<std::string>(PublishedPackage& package)> arrange;
    // A failure exits with 10 plus the error number in its message: NodeRedirectRefused (21) gives
    // 31. A delivery gives 0.
    int exitCode;
    // The start of the error line after "qrn: "; empty for a delivery.
    std::string message;
    // Requests the victim may see at least and at most.
    int victimMin;
    int victimMax;
};

TEST_F(NodeListBoundsTest, EachNodeListAttackIsBoundedOrRefused) {
    const std::string victimAt = Authority(victim);
    const std::string node0 = Authority(*nodes[0]);
    const auto thousands = [&](int count) {
        return std::vector<std::string>(static_cast<std::size_t>(count), victimAt);
    };
    // The target is only a scheme and authority; the node appends the path of the request, as the
    // expected refusal text shows.
    const auto redirectTo = [](TestNode& node, const std::string& target) {
        FaultPlan plan;
        plan.redirectTo = target;
        node.SetFaultPlan(plan);
    };
    // Stops before the package id, which differs per row. The row whose redirect carries
    // credentials expects this same text, so the address must be printed without them.
    const std::string refusedRedirect =
        "NodeRedirectRefused (21): " + node0 + " redirected a request to http://" + victimAt +
        "/packages/partner/";
    const std::vector<BoundsCase> cases = {
        {"node host with credentials",
         [&](PublishedPackage& p) {
             Publish(p, {0});
             PublishNodeList(p.partnerId, {node0, "admin:hunter2@" + victimAt});
             return std::vector<std::string>{};
         },
         11,
         "PackageUnavailable (1): the node list is refused: node \"n1\" names its host " +
             victimAt +
             " with user information, and credentials are never sent to a content node\n",
         0, 0},
        {"3000 nodes at the victim",
         [&](PublishedPackage& p) {
             Publish(p, {0});
             PublishNodeList(p.partnerId, thousands(3000));
             return std::vector<std::string>{};
         },
         30,
         "TooManyNodes (20): the node list names 3000 content nodes, more than the 256 this "
         "client takes\n",
         0, 0},
        // Two chunks: 8 x (2 + 8) requests in all, however many nodes and retries.
        {"3000 nodes at the victim, the cap raised",
         [&](PublishedPackage& p) {
             Publish(p, {0});
             PublishNodeList(p.partnerId, thousands(3000));
             FaultPlan internal;
             internal.status = 404;
             // With every answer a 404 no chunk can complete, so the run goes on until its request
             // allowance is spent. The raised node cap keeps the list itself from being refused
             // first.
             victim.SetFaultPlan(internal);
             return std::vector<std::string>{"--max-nodes", "5000"};
         },
         32,
         "NodeRequestsExhausted (22): the content nodes kept failing: the transfer made the 80 "
         "requests to them that one run may make for its package\n",
         1, 80},
        {"redirect to a foreign origin, key trusted",
         [&](PublishedPackage& p) {
             Sign(p);
             Publish(p, {0});
             // The victim holds the right bytes, so a followed redirect would deliver; only the
             // client's refusal explains zero requests.
             for (const auto& [path, bytes] : p.files) victim.AddFile(p.NodePath(path), bytes);
             redirectTo(*nodes[0], "http://" + victimAt);
             return std::vector<std::string>{"--public-key", publicKey};
         },
         31, refusedRedirect, 0, 0},
        {"redirect to a foreign origin, no key: one hop",
         [&](PublishedPackage& p) {
             Publish(p, {0});
             for (const auto& [path, bytes] : p.files) victim.AddFile(p.NodePath(path), bytes);
             redirectTo(*nodes[0], "http://" + victimAt);
             return std::vector<std::string>{};
         },
         0, "", 2, 2},
        {"redirect with credentials, no key",
         [&](PublishedPackage& p) {
             Publish(p, {0});
             for (const auto& [path, bytes] : p.files) victim.AddFile(p.NodePath(path), bytes);
             redirectTo(*nodes[0], "http://admin:hunter2@" + victimAt);
             return std::vector<std::string>{};
         },
         31, refusedRedirect, 0, 0},
        // The victim sends each request on once more: that second hop is not taken.
        {"a second hop, no key",
         [&](PublishedPackage& p) {
             Publish(p, {0});
             // The files wait behind the second hop, so a client that took it would deliver with
             // status 0 instead of failing.
             for (const auto& [path, bytes] : p.files) beyond.AddFile(p.NodePath(path), bytes);
             redirectTo(*nodes[0], "http://" + victimAt);
             redirectTo(victim, "http://" + Authority(beyond));
             return std::vector<std::string>{};
         },
         18, "Unexpected (8)", 1, 80},
    };
    // Numbers the packages bounds0, bounds1 and so on, giving each row its own manifest and
    // destination folder.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the previous row: a leftover 404 or redirect plan would change this row's
        // outcome, and old requests would count against its limits.
        victim.SetFaultPlan({});
        victim.ClearRequests();
        beyond.ClearRequests();
        nodes[0]->SetFaultPlan({});
        PublishedPackage package = TwoFiles("bounds" + std::to_string(n++));
        const std::vector<std::string> extra = c.arrange(package);

        const RunResult got = Get(package, extra);
        EXPECT_EQ(got.exitCode, c.exitCode) << got.out << got.err;
        if (c.message.empty()) {
            ExpectDelivered(package, dest / package.packageId);
        } else {
            // Matches the beginning of the error line; a message that ends in a newline pins the
            // line's end too.
            EXPECT_NE(got.err.find("qrn: " + c.message), std::string::npos) << got.err;
            // The password planted in a host or redirect must not be echoed in the error output.
            EXPECT_EQ(got.err.find("hunter2"), std::string::npos) << got.err;
        }
        const auto reached = victim.Requests();
        EXPECT_GE(static_cast<int>(reached.size()), c.victimMin);
        EXPECT_LE(static_cast<int>(reached.size()), c.victimMax);
        EXPECT_TRUE(beyond.Requests().empty());
        for (const TestNode* server : {manifestNode.get(), nodes[0].get(), &victim}) {
            for (const auto& request : server->Requests()) {
                // libcurl turns user information in a URL into an Authorization header, so its
                // absence shows that the planted credentials were not sent.
                EXPECT_EQ(request.headers.count("authorization"), 0u) << request.target;
            }
        }
    }
}

}  // namespace
}  // namespace qrn::testing
