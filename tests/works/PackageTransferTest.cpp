/*
 * Runs whole package transfers and checks of packages already on disk, from the workflow factory
 * to the final outcome. The fixture builds one package and publishes the geolocation answer and
 * the node list on the manifest node. A test adds the manifest, plain or geofenced, before it
 * creates and runs a transfer that knows no version yet. Transfer tests compare the destination
 * folder and the counters with the package, whereas the verify test writes the files itself,
 * damages them and expects the content nodes to stay unasked.
 */
#include <fstream>
#include <iterator>

#include <boost/property_tree/ptree.hpp>
#include <sys/stat.h>

#include "qrn/testing/Files.h"
#include "qrn/works/TransferRootWorks.h"

#include <gtest/gtest.h>

#include "TransferTestBase.h"
#include "detail/RootWorks.h"
#include "detail/VerifyChunkWork.h"

namespace qrn {
namespace {

using namespace qrn::testing;

// stat follows symbolic links and also succeeds for directories. Any failure, such as a missing
// permission, reads as "does not exist".
bool Exists(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0;
}

// Used as the message of failed assertions, so it has to cope with an outcome that carries no
// status at all.
std::string Summary(const RunOutcome& outcome) {
    if (!outcome.status) return "no status";
    boost::property_tree::ptree tree;
    outcome.status->Describe(tree);
    std::string text = "result " + std::to_string(static_cast<int>(outcome.status->result));
    for (const auto& [key, value] : tree.get_child("data", {}))
        text += " " + key + "=" + value.data();
    return text;
}

// Whole package transfers: manifests, node list and geolocation from the manifest node, the
// files from three content nodes.
class PackageTransferTest : public TransferTestBase {
protected:
    PackageTransferTest() {
        package = std::make_shared<TestPackage>("pa", "pk", "3.1");
        // With chunks of 65536 bytes, data/a.bin makes 16 full chunks and a last one of 7 bytes,
        // and data/b c.bin makes 32 and one of 333. The other entries add an empty file, a file
        // smaller than a chunk, and names whose space or UTF-8 letters must be encoded in URLs.
        const std::uint64_t chunk = 64 * 1024;
        package->Add("bin/run.sh", "#!/bin/sh\n" + RandomBytes(300 * 1024, 1), chunk, true)
            .Add("empty.dat", "", chunk)
            .Add("data/a.bin", RandomBytes(1024 * 1024 + 7, 2), chunk)
            .Add("data/b c.bin", RandomBytes(2 * 1024 * 1024 + 333, 3), chunk)
            .Add("\xC3\xA9t\xC3\xA9/notes.txt", RandomBytes(5000, 4), chunk);
        // The geofence test depends on this country: its manifest admits DE alone, so SE has to be
        // refused.
        env.manifestNode.AddFile("/geo", R"({"ip":"203.0.113.9","country_code":"SE"})");
        env.manifestNode.AddFile("/nodes/pa.xml",
                                 NodeListXml({nodes[0].get(), nodes[1].get(), nodes[2].get()}));
    }

    // No version is set, so the manifest has to supply it. Until then the transfer describes its
    // version as "?".
    std::shared_ptr<TestTransfer> MakeUninitializedTransfer() {
        TransferParams params;
        params.SetPartnerId("pa").SetPackageId("pk");
        params.transferId = "T7";
        params.destPath = dest.Path();
        return std::make_shared<TestTransfer>(params, env.Behavior(), KeepDelivered);
    }

    // The empty file adds nothing here, so counters that match this sum do not prove that it was
    // created.
    std::uint64_t Total() const {
        std::uint64_t total = 0;
        for (const auto& [path, content] : package->Contents()) total += content.size();
        return total;
    }

    std::shared_ptr<TestPackage> package;
};

TEST_F(PackageTransferTest, APackageArrivesWholeDespiteACorruptingAndAFailingNode) {
    package->ServeManifestOn(env.manifestNode, package->ToXml());
    // Node 0 delivers damaged bytes, node 1 answers 503, and node 2 has no fault plan. A chunk
    // damaged by node 0 has to be noticed by its checksum and fetched again.
    FaultPlan corrupt;
    corrupt.flipByteAt = 100;
    nodes[0]->SetFaultPlan(corrupt);
    FaultPlan failing;
    failing.status = 503;
    nodes[1]->SetFaultPlan(failing);
    // The failing node gets the files too, so its errors come from the fault plan and not from
    // missing content.
    for (auto& node : nodes) ServeFiles(*package, *node);
    env.config.allowExecute = true;

    auto transfer = MakeUninitializedTransfer();
    TransferPackageWorkflowFactory factory;
    const RunOutcome outcome = transfer->RunWorkflow(factory.CreateWorkflow(transfer));
    // An assertion and not an expectation, because the lines below dereference the status.
    ASSERT_TRUE(outcome.completed) << Summary(outcome);
    ASSERT_EQ(outcome.status->result, WorkResult::Success)
        << (outcome.status->data ? outcome.status->data->ErrorSummary() : "");

    for (const auto& [path, content] : package->Contents()) {
        EXPECT_EQ(ReadFile(dest / path), content) << path;
    }
    // Comparing content says little about an empty file, so its existence is checked separately.
    EXPECT_TRUE(Exists(dest / "empty.dat"));
    EXPECT_EQ(transfer->Counters().Progress(), Total());
    EXPECT_EQ(transfer->Counters().Verified(), Total());
    // Bytes of a rejected chunk are taken out of the progress before they are counted again, so
    // even the peak stays within the package size.
    EXPECT_LE(transfer->Counters().PeakProgress(), Total());
    // This counter keeps the bytes of repeated chunks, so it may exceed the package size.
    EXPECT_GE(transfer->Counters().Transferred(), Total());
    // Bytes given back twice would push the progress below zero at some point, even if the final
    // sum looked right.
    EXPECT_FALSE(transfer->Counters().Underflowed());
    EXPECT_TRUE(IsExecutable(dest / "bin/run.sh"));
    EXPECT_FALSE(IsExecutable(dest / "data/a.bin"));
    // Every callback of the initialization heard of its success.
    for (const char* callback :
         {"packageAcquire", "nodeListAcquire", "geolocation", "initialize"}) {
        const auto reports = transfer->Reports(callback);
        ASSERT_EQ(reports.size(), 1u) << callback;
        EXPECT_EQ(reports[0].result, WorkResult::Success) << callback;
    }
    EXPECT_EQ(transfer->ClosedFiles().size(), package->Files().size());
    // The failing node answered requests but delivered nothing.
    EXPECT_FALSE(nodes[1]->Requests().empty());
}

TEST_F(PackageTransferTest, WithoutAllowExecuteNothingBecomesExecutable) {
    package->ServeManifestOn(env.manifestNode, package->ToXml());
    for (auto& node : nodes) ServeFiles(*package, *node);
    env.config.allowExecute = false;
    auto transfer = MakeUninitializedTransfer();
    // This root is just described and never run; the factory makes the one that runs. Describing
    // it before the manifest is read is what yields "?" as the version.
    auto root = TransferPackageWork::Create(transfer);
    boost::property_tree::ptree tree;
    root->Describe(tree);
    EXPECT_EQ(tree.get<std::string>("name"), "TransferPackageWork");
    EXPECT_EQ(tree.get<std::string>("partnerId"), "pa");
    EXPECT_EQ(tree.get<std::string>("packageId"), "pk");
    EXPECT_EQ(tree.get<std::string>("versionId"), "?");
    EXPECT_EQ(tree.get<std::string>("destPath"), dest.Path());
    EXPECT_EQ(tree.get<std::string>("transferId"), "T7");

    TransferPackageWorkflowFactory factory;
    const RunOutcome outcome = transfer->RunWorkflow(factory.CreateWorkflow(transfer));
    ASSERT_TRUE(outcome.completed) << Summary(outcome);
    EXPECT_EQ(outcome.status->result, WorkResult::Success);
    // The setting affects the file mode, not the delivery: the content arrives complete.
    EXPECT_EQ(ReadFile(dest / "bin/run.sh"), package->Contents().at("bin/run.sh"));
    EXPECT_FALSE(IsExecutable(dest / "bin/run.sh"));
}

TEST_F(PackageTransferTest, AGeofencedPackageEndsBeforeAnyFile) {
    package->ServeManifestOn(env.manifestNode, package->ToXml("Whitelist", {"DE"}));
    auto transfer = MakeUninitializedTransfer();
    TransferPackageWorkflowFactory factory;
    const RunOutcome outcome = transfer->RunWorkflow(factory.CreateWorkflow(transfer));
    ASSERT_TRUE(outcome.completed) << Summary(outcome);
    EXPECT_EQ(outcome.status->result, WorkResult::Error);
    EXPECT_EQ(ErrorOf(*outcome.status), TransferError::Geofenced);
    ASSERT_TRUE(outcome.status->data);
    // The last field is the country from the geolocation answer, not the one the manifest allows.
    EXPECT_EQ(outcome.status->data->ErrorSummary(), "error|10|Geofence|SE");
    // The manifest was fetched to learn about the geofence, but that request went to the manifest
    // node and is not counted here.
    EXPECT_EQ(RequestCount(), 0u);
    EXPECT_FALSE(Exists(dest / "bin/run.sh"));
}

// The damage function gets the destination folder after all files have been written intact, so a
// case describes just its difference from a good package.
struct VerifyCase {
    const char* name;
    // Changes made to the intact files before the check.
    std::function<void(const TempDir&)> damage;
    WorkResult result;
    TransferError error;
};

TEST_F(PackageTransferTest, TheVerifyTreeChecksAPackageOnDisk) {
    package->ServeManifestOn(env.manifestNode, package->ToXml());
    const std::vector<VerifyCase> cases = {
        {"intact", [](const TempDir&) {}, WorkResult::Success, TransferError::None},
        {"missing file", [](const TempDir& d) { std::remove((d / "data/a.bin").c_str()); },
         WorkResult::Error, TransferError::SizeMismatch},
        {"missing empty file", [](const TempDir& d) { std::remove((d / "empty.dat").c_str()); },
         WorkResult::Error, TransferError::SizeMismatch},
        {"short file",
         [this](const TempDir& d) {
             d.Write("data/a.bin", package->Contents().at("data/a.bin").substr(0, 1000));
         },
         WorkResult::Error, TransferError::SizeMismatch},
        {"corrupted chunk",
         [this](const TempDir& d) {
             std::string bytes = package->Contents().at("data/b c.bin");
             // Offset 3 * 65536 + 5 = 196613 is the sixth byte of the fourth chunk. XOR with 0x10
             // flips one bit, so the byte surely changes while the file keeps its length, and the
             // checksum has to find it.
             bytes[3 * 65536 + 5] ^= 0x10;
             d.Write("data/b c.bin", bytes);
         },
         WorkResult::Error, TransferError::SizeMismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rewrites the whole package for each case, which brings back files the previous case
        // removed, shortened or altered.
        for (const auto& [path, content] : package->Contents()) dest.Write(path, content);
        c.damage(dest);
        auto transfer = MakeUninitializedTransfer();
        VerifyTransferWorkflowFactory factory;
        const RunOutcome outcome = transfer->RunWorkflow(factory.CreateWorkflow(transfer));
        ASSERT_TRUE(outcome.completed) << Summary(outcome);
        EXPECT_EQ(outcome.status->result, c.result);
        EXPECT_EQ(ErrorOf(*outcome.status), c.error);
        // On success the verified bytes count as progress too, although nothing was downloaded.
        // For a failed check the counters are left open.
        if (c.result == WorkResult::Success) {
            EXPECT_EQ(transfer->Counters().Verified(), Total());
            EXPECT_EQ(transfer->Counters().Progress(), Total());
        }
        if (std::string(c.name) == "corrupted chunk") {
            auto data = std::dynamic_pointer_cast<ChecksumStatusData>(outcome.status->data);
            ASSERT_TRUE(data);
            // rfind with position 0 tests for a prefix. The prefix holds the file size, 2097152 +
            // 333 = 2097485, and the start of the damaged chunk, 196608. The checksums that follow
            // are left open.
            EXPECT_EQ(data->ErrorSummary().rfind(
                          "error|6|T7|" + std::to_string(2 * 1024 * 1024 + 333) + "|196608|", 0),
                      0u)
                << data->ErrorSummary();
        }
        // Verification never changes the files.
        EXPECT_EQ(transfer->ClosedFiles().size(), 0u);
        EXPECT_EQ(RequestCount(), 0u);
    }
}

}  // namespace
}  // namespace qrn
