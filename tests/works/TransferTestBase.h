/*
 * Supports tests that run a transfer's works against in-process nodes. The fixture owns the
 * destination folder, the environment and the nodes. MakeTransfer binds a package, a chosen number
 * of nodes and the folder into one transfer, and RangesOf and RequestCount read back what the
 * nodes were asked for.
 */
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "qrn/events/TransferStatusData.h"
#include "qrn/testing/TempDir.h"

#include <gtest/gtest.h>

#include "WorksFixture.h"

namespace qrn::testing {

inline bool IsExecutable(const std::string& path) {
    struct stat status {};
    // True when the owner's execute bit is set; a path that stat cannot resolve counts as not
    // executable.
    return stat(path.c_str(), &status) == 0 && (status.st_mode & 0100) != 0;
}

// The transfer error a work's status carries; None without transfer data.
inline TransferError ErrorOf(const WorkStatus& status) {
    // The cast gives null both for missing data and for data of another type, so either one reads
    // as None.
    auto data = std::dynamic_pointer_cast<TransferStatusData>(status.data);
    return data ? data->ToTransferError() : TransferError::None;
}

// A destination folder, the components, and up to three content nodes serving a package.
class TransferTestBase : public ::testing::Test {
protected:
    TransferTestBase() {
        for (auto& node : nodes) node = std::make_unique<TestNode>();
    }

    std::shared_ptr<TestTransfer> MakeTransfer(std::shared_ptr<const PackageManifest> package,
                                               std::size_t nodeCount = 1) {
        TransferParams params;
        params.SetPartnerId(package->PartnerId())
            .SetPackageId(package->Id())
            .SetVersionId(package->VersionId());
        params.transferId = "T1";
        params.destPath = dest.Path();
        auto transfer = std::make_shared<TestTransfer>(params, env.Behavior(), KeepDelivered);
        std::vector<const TestNode*> list;
        // The index is unchecked, so nodeCount must be at most 3, the size of `nodes`; 0 gives an
        // empty list.
        for (std::size_t i = 0; i < nodeCount; ++i) list.push_back(nodes[i].get());
        transfer->SetNodes(std::make_shared<TestNodeList>(list));
        // Moved last, because the params above still read the ids through `package`.
        transfer->SetPackage(std::move(package));
        return transfer;
    }

    // Every request the nodes received for `path`, as "node:range".
    std::vector<std::string> RangesOf(std::size_t node, const std::string& urlPath) const {
        // Holds the range text alone, in the order Requests() lists the matches; a repeated
        // request appears twice.
        std::vector<std::string> ranges;
        for (const auto& request : nodes[node]->Requests()) {
            if (request.path == urlPath) ranges.push_back(request.range);
        }
        return ranges;
    }

    std::size_t RequestCount() const {
        std::size_t total = 0;
        for (const auto& node : nodes) total += node->Requests().size();
        return total;
    }

    TempDir dest;
    WorksEnvironment env;
    std::array<std::unique_ptr<TestNode>, 3> nodes;
};

}  // namespace qrn::testing
