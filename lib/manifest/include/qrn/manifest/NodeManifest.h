#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "qrn/manifest/Manifest.h"
#include "qrn/manifest/NodeStatistics.h"

namespace qrn {

// One content node of a node list. Its fields are fixed once the list is read; its statistics
// object is shared and thread-safe.
class NodeManifest : public InputManifest,
                     public OutputManifest,
                     public std::enable_shared_from_this<NodeManifest> {
public:
    virtual const std::string& Id() const = 0;
    // Host name, optionally with port.
    virtual const std::string& Host() const = 0;
    // URL path prefix; begins and ends with "/".
    virtual const std::string& Path() const = 0;
    virtual std::uint64_t Weight() const = 0;
    // Weight 1. Only while the list is read.
    virtual void SetWeightToDefault() = 0;
    // The same object on every call.
    virtual std::shared_ptr<NodeStatistics> Stats() const = 0;
    // A new node with this node's fields and `stats`. This node must be owned by a shared
    // pointer (std::bad_weak_ptr otherwise). Thread-safe.
    virtual std::shared_ptr<NodeManifest> WrapStats(
        std::shared_ptr<NodeStatistics> stats) const = 0;
    // "Node" (the host), "Path", "Weight", then the statistics' keys. Thread-safe.
    void Write(boost::property_tree::ptree& tree) const override = 0;
    // The text of a weight that could not be read as a number (the weight is then 1), so that
    // it is logged rather than taken silently; nothing when the weight was readable or absent.
    virtual std::optional<std::string> UnreadableWeight() const { return std::nullopt; }
};

class StandardNodeManifest : public NodeManifest {
public:
    static constexpr const char* kDefaultPath = "/packages/";

    StandardNodeManifest();
    // Reads `tree` (a `NodeInfo` element).
    explicit StandardNodeManifest(const boost::property_tree::ptree& tree);
    StandardNodeManifest(std::string id, std::string host, std::string path, std::uint64_t weight,
                         std::shared_ptr<NodeStatistics> stats);

    void Read(const boost::property_tree::ptree& tree) override;

    const std::string& Id() const override { return id_; }
    const std::string& Host() const override { return host_; }
    const std::string& Path() const override { return path_; }
    std::uint64_t Weight() const override { return weight_; }
    void SetWeightToDefault() override { weight_ = 1; }
    std::shared_ptr<NodeStatistics> Stats() const override { return stats_; }
    std::shared_ptr<NodeManifest> WrapStats(std::shared_ptr<NodeStatistics> stats) const override;
    void Write(boost::property_tree::ptree& tree) const override;
    std::optional<std::string> UnreadableWeight() const override { return unreadableWeight_; }

private:
    std::string id_;
    std::string host_;
    std::string path_ = kDefaultPath;
    std::uint64_t weight_ = 1;
    std::optional<std::string> unreadableWeight_;
    std::shared_ptr<NodeStatistics> stats_;
};

}  // namespace qrn
