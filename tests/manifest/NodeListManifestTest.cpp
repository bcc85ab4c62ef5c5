/*
 * Feeds XML node lists built from small text helpers to the node list manifest and checks which it
 * accepts, how it refuses the rest, and what the nodes look like afterwards. Documents, weights
 * and paths have their own tables of cases, each case read into a fresh manifest. A list is taken
 * or refused as a whole: one bad node is enough to fail Read. The last tests turn to a node's
 * statistics, its written form and the sum of weights.
 */
#include <string>
#include <vector>

#include "qrn/manifest/ManifestException.h"
#include "qrn/manifest/NodeListManifest.h"

#include <gtest/gtest.h>

#include "ManifestTestUtil.h"

namespace qrn {
namespace {

// The host follows from the id, so Node("a") names a.example:8080. Whatever is passed as extra
// lands inside the element after the host, which is how the tests add a Weight or Path.
std::string Node(const std::string& id, const std::string& extra = "") {
    return "<NodeInfo><NodeId>" + id + "</NodeId><Host>" + id + ".example:8080</Host>" + extra +
           "</NodeInfo>";
}

std::string List(const std::string& nodes) {
    return "<?xml version=\"1.0\"?><ArrayOfNodeInfo "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">" +
           nodes + "</ArrayOfNodeInfo>";
}

StandardNodeListManifest ReadList(const std::string& text) {
    return testing::ReadXmlManifest<StandardNodeListManifest>(text);
}

TEST(StandardNodeListManifest, DocumentTable) {
    struct Case {
        const char* what;
        std::string xml;
        bool accepted;
    };
    // A list without a single NodeInfo is refused, while unknown elements beside one are skipped.
    // A bad node is not skipped: the case with an empty host has a good node first and still
    // fails. Attributes and child elements are both accepted as the source of a field.
    const std::vector<Case> cases = {
        {"one node with namespace attributes", List(Node("a")), true},
        {"no children", "<ArrayOfNodeInfo/>", false},
        {"only unknown elements", List("<Node/><!-- c -->"), false},
        {"unknown elements are skipped", List("<Other/>" + Node("a") + "<!-- c -->"), true},
        {"empty host", List(Node("a") + "<NodeInfo><NodeId>b</NodeId><Host/></NodeInfo>"), false},
        {"missing host", List("<NodeInfo><NodeId>b</NodeId></NodeInfo>"), false},
        {"empty id", List("<NodeInfo><NodeId/><Host>h</Host></NodeInfo>"), false},
        {"attribute form", List("<NodeInfo NodeId=\"a\" Host=\"h\" Weight=\"2\"/>"), true},
        {"other document element", "<ArrayOfNode>" + Node("a") + "</ArrayOfNode>", false},
        {"node names are case-sensitive",
         List("<nodeinfo><NodeId>a</NodeId><Host>h</Host></nodeinfo>"), false},
        {"IPv6 host with a port", List("<NodeInfo NodeId=\"a\" Host=\"[::1]:8080\"/>"), true},
        {"host with a path", List("<NodeInfo NodeId=\"a\" Host=\"h/../x\"/>"), false},
        {"host with a query", List("<NodeInfo NodeId=\"a\" Host=\"h?x=1\"/>"), false},
        {"host with a fragment", List("<NodeInfo NodeId=\"a\" Host=\"h#x\"/>"), false},
        {"port out of range", List("<NodeInfo NodeId=\"a\" Host=\"h:99999\"/>"), false},
        {"space in the host", List("<NodeInfo NodeId=\"a\" Host=\"h x\"/>"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StandardNodeListManifest list;
        if (c.accepted) {
            EXPECT_NO_THROW(list.Read(testing::ParseXml(c.xml)));
        } else {
            EXPECT_THROW(list.Read(testing::ParseXml(c.xml)), ManifestParseException);
        }
    }
}

// What a hostile list may not steer: the number of nodes every chunk may be retried on, and
// credentials sent to a host of its choosing. Each refusal says why, without the credentials.
TEST(StandardNodeListManifest, RefusesListsAboveTheCapAndHostsWithCredentials) {
    const auto nodes = [](int count) {
        std::string text;
        for (int i = 0; i < count; ++i) text += Node("n" + std::to_string(i));
        return List(text);
    };
    struct Case {
        const char* what;
        std::string xml;
        std::uint64_t maxNodes;
        // Empty when the list is accepted.
        std::string message;
        bool tooMany = false;
    };
    // The count is taken over the NodeInfo elements as listed, before those of weight 0 are
    // dropped. That is why three nodes with one zero weight exceed a cap of 2, although two would
    // remain.
    const std::vector<Case> cases = {
        {"as many nodes as the cap", nodes(3), 3, ""},
        {"zero-weight nodes count too",
         List(Node("a") + Node("b", "<Weight>0</Weight>") + Node("c")), 2,
         "the node list names 3 content nodes, more than the 2 this client takes", true},
        {"other elements do not count", List("<Other/><Other/>" + Node("a")), 1, ""},
        {"3000 nodes under the default cap", nodes(3000),
         StandardNodeListManifest::kDefaultMaxNodes,
         "the node list names 3000 content nodes, more than the 256 this client takes", true},
        {"user and password",
         List(Node("a") + "<NodeInfo NodeId=\"b\" Host=\"admin:hunter2@127.0.0.1:18099\"/>"), 256,
         "the node list is refused: node \"b\" names its host 127.0.0.1:18099 with user "
         "information, and credentials are never sent to a content node"},
        {"user alone", List("<NodeInfo NodeId=\"a\" Host=\"admin@h\"/>"), 256,
         "the node list is refused: node \"a\" names its host h with user information, and "
         "credentials are never sent to a content node"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StandardNodeListManifest list(c.maxNodes);
        const auto tree = testing::ParseXml(c.xml);
        if (c.message.empty()) {
            EXPECT_NO_THROW(list.Read(tree));
            continue;
        }
        // The handler for too many nodes comes first because handlers are tried in order, and one
        // for a base class would catch a more specific exception before it. Reaching either
        // handler with the wrong flag fails the case.
        try {
            list.Read(tree);
            ADD_FAILURE() << "accepted";
        } catch (const TooManyNodesException& e) {
            EXPECT_TRUE(c.tooMany);
            EXPECT_EQ(e.what(), c.message);
        } catch (const ManifestParseException& e) {
            EXPECT_FALSE(c.tooMany);
            EXPECT_EQ(e.what(), c.message);
        }
        // A refused list leaves no nodes behind, so a caller that catches the exception cannot go
        // on with part of it.
        EXPECT_TRUE(list.Nodes().empty());
    }
}

TEST(StandardNodeListManifest, WeightsAndOrder) {
    struct Case {
        const char* what;
        std::vector<std::string> weights;  // "" for no Weight element
        std::vector<std::pair<std::string, std::uint64_t>> expected;
        // The weights that were not numbers, as read, in the order of the nodes kept.
        std::vector<std::string> unreadable = {};
    };
    // Nodes of weight 0 drop out as long as another node has a weight: 0, 3, 0 keeps n1 alone.
    // When all are 0, none is dropped and each gets weight 1. Text that is no unsigned number,
    // such as -2 or 3.5, also gives weight 1, and the node keeps the text it read.
    const std::vector<Case> cases = {
        {"zeros dropped", {"0", "3", "0"}, {{"n1", 3}}},
        {"all zero become 1", {"0", "0"}, {{"n0", 1}, {"n1", 1}}},
        {"absent is 1", {"", "5"}, {{"n0", 1}, {"n1", 5}}},
        {"not a number is 1, and said so",
         {"x", "-2", "3.5", "1 2"},
         {{"n0", 1}, {"n1", 1}, {"n2", 1}, {"n3", 1}},
         {"x", "-2", "3.5", "1 2"}},
        {"white space around the number", {" 3 ", "\n4\t"}, {{"n0", 3}, {"n1", 4}}},
        {"order kept", {"2", "0", "7", "1"}, {{"n0", 2}, {"n2", 7}, {"n3", 1}}},
        {"largest weight",
         {"18446744073709551615", "1"},
         {{"n0", 18446744073709551615ULL}, {"n1", 1}}},
        // The sum wraps to 0, yet neither weight is 0: nothing is dropped or reset.
        {"wrapping sum",
         {"18446744073709551615", "1", "0"},
         {{"n0", 18446744073709551615ULL}, {"n1", 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string nodes;
        for (std::size_t i = 0; i < c.weights.size(); ++i) {
            const auto& w = c.weights[i];
            // Ids follow the position in the input, so the expected ids show which nodes were
            // dropped: n2 is the third weight.
            nodes += Node("n" + std::to_string(i), w.empty() ? "" : "<Weight>" + w + "</Weight>");
        }
        const auto list = ReadList(List(nodes));
        ASSERT_EQ(list.Nodes().size(), c.expected.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(list.Nodes()[i]->Id(), c.expected[i].first);
            EXPECT_EQ(list.Nodes()[i]->Weight(), c.expected[i].second);
        }
        std::vector<std::string> unreadable;
        for (const auto& node : list.Nodes()) {
            if (auto weight = node->UnreadableWeight()) unreadable.push_back(*weight);
        }
        EXPECT_EQ(unreadable, c.unreadable);
    }
}

TEST(StandardNodeListManifest, PathNormalisation) {
    // An absent Path and an empty one differ: the first falls back to /packages/, the second means
    // the root. Other values gain a leading and a trailing slash where one is missing.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "/packages/"},  // absent
        {"<Path>files</Path>", "/files/"},
        {"<Path>/files</Path>", "/files/"},
        {"<Path>files/</Path>", "/files/"},
        {"<Path>/files/</Path>", "/files/"},
        {"<Path/>", "/"},
        {"<Path>/</Path>", "/"},
        {"<Path>a/b</Path>", "/a/b/"},
    };
    for (const auto& [element, path] : cases) {
        SCOPED_TRACE(element);
        const auto list = ReadList(List(Node("a", element)));
        EXPECT_EQ(list.Nodes()[0]->Path(), path);
    }
}

TEST(StandardNodeManifest, FieldsStatsWriteAndWrap) {
    const auto list =
        ReadList(List("<NodeInfo><NodeId>id-1</NodeId><Host>cdn.example:81</Host><Path>p</Path>"
                      "<Weight>4</Weight></NodeInfo>"));
    const auto node = list.Nodes()[0];
    EXPECT_EQ(node->Id(), "id-1");
    EXPECT_EQ(node->Host(), "cdn.example:81");
    ASSERT_NE(node->Stats(), nullptr);
    // Repeated calls give the same object, so requests added through one call are seen by later
    // ones.
    EXPECT_EQ(node->Stats(), node->Stats());

    node->Stats()->AddRequest(http::Status(http::State::Succeeded, 2000));
    boost::property_tree::ptree tree;
    node->Write(tree);
    EXPECT_EQ(tree.get<std::string>("Node"), "cdn.example:81");
    EXPECT_EQ(tree.get<std::string>("Path"), "/p/");
    EXPECT_EQ(tree.get<std::string>("Weight"), "4");
    EXPECT_EQ(tree.get<std::string>("Requests"), "1");
    // Write shows the host under Node and leaves the id out, both as a NodeId value and as a key
    // of its own.
    EXPECT_EQ(tree.count("NodeId"), 0u);
    EXPECT_EQ(tree.count("id-1"), 0u);

    const auto stats = std::make_shared<NodeStatistics>();
    // Wrapping gives a new node with the same id, host, path and weight that holds the statistics
    // object passed in.
    const auto wrapped = node->WrapStats(stats);
    EXPECT_NE(wrapped, node);
    EXPECT_EQ(wrapped->Id(), "id-1");
    EXPECT_EQ(wrapped->Host(), "cdn.example:81");
    EXPECT_EQ(wrapped->Path(), "/p/");
    EXPECT_EQ(wrapped->Weight(), 4u);
    EXPECT_EQ(wrapped->Stats(), stats);

    // Not owned by a shared pointer: the call fails instead of copying from nowhere.
    StandardNodeManifest loose;
    EXPECT_THROW(loose.WrapStats(stats), std::bad_weak_ptr);
}

TEST(NodeListManifest, TotalWeight) {
    NodeListManifest::NodeList nodes;
    EXPECT_EQ(NodeListManifest::TotalWeight(nodes), 0u);
    // The nodes are built directly, without Read, so the one of weight 0 stays in the list and
    // adds nothing: 3 + 0 + 5 is 8. They have no statistics object, which the sum does not need.
    for (std::uint64_t w : {3u, 0u, 5u}) {
        nodes.push_back(std::make_shared<StandardNodeManifest>("i", "h", "/", w, nullptr));
    }
    EXPECT_EQ(NodeListManifest::TotalWeight(nodes), 8u);
}

}  // namespace
}  // namespace qrn
