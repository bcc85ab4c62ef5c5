#include "qrn/manifest/ManifestSerialStore.h"

#include <cerrno>
#include <cstring>
#include <sstream>
#include <utility>

#include <boost/property_tree/ptree.hpp>

#include "qrn/common/Json.h"
#include "qrn/common/StandardFolders.h"

#include "posix/LockedFile.h"

namespace qrn {
namespace {

using boost::property_tree::ptree;

// The store is a few lines per package; anything larger is not ours.
constexpr std::size_t kMaxStoreBytes = 1 << 20;

// The entries, one per package: {"serials": [{"partner", "package", "serial"}]}.
ptree Parse(const std::string& file, const std::string& text) {
    ptree tree;
    if (text.empty()) return tree;
    try {
        std::stringstream in(text);
        Json::ReadPtree(in, tree);
        for (const auto& [key, entry] : tree.get_child("serials")) {
            entry.get<std::string>("partner");
            entry.get<std::string>("package");
            entry.get<std::uint64_t>("serial");
        }
    } catch (const std::exception&) {
        throw ManifestSerialStoreException("the record of accepted package manifests " + file +
                                           " cannot be read; remove it to start anew");
    }
    return tree;
}

// The entry of the package, or null.
ptree* Find(ptree& tree, const std::string& partnerId, const std::string& packageId) {
    auto serials = tree.get_child_optional("serials");
    if (!serials) return nullptr;
    for (auto& [key, entry] : *serials) {
        if (entry.get<std::string>("partner") == partnerId &&
            entry.get<std::string>("package") == packageId) {
            return &entry;
        }
    }
    return nullptr;
}

}  // namespace

ManifestSerialStore::ManifestSerialStore(std::string file) : file_(std::move(file)) {}

std::string ManifestSerialStore::Resolve(const std::string& configured) {
    if (!configured.empty() && configured.front() == '/') return configured;
    const std::string root = GetApplicationDataPath(ResourceDomain::User);
    if (root.empty()) {
        throw ManifestSerialStoreException(
            "no application-data folder for the record of accepted package manifests");
    }
    return root + "/" + configured;
}

std::uint64_t ManifestSerialStore::Newest(const std::string& partnerId,
                                          const std::string& packageId) const {
    const posix::LockedFile locked(file_, false);
    ptree tree = Parse(file_, locked.Read(kMaxStoreBytes));
    const ptree* entry = Find(tree, partnerId, packageId);
    return entry ? entry->get<std::uint64_t>("serial") : 0;
}

std::uint64_t ManifestSerialStore::Advance(const std::string& partnerId,
                                           const std::string& packageId,
                                           std::uint64_t serial) const {
    const posix::LockedFile locked(file_, true);
    ptree tree = Parse(file_, locked.Read(kMaxStoreBytes));
    ptree* entry = Find(tree, partnerId, packageId);
    const std::uint64_t before = entry ? entry->get<std::uint64_t>("serial") : 0;
    if (serial <= before) return before;
    if (entry) {
        entry->put("serial", serial);
    } else {
        ptree added;
        added.put("partner", partnerId);
        added.put("package", packageId);
        added.put("serial", serial);
        if (!tree.get_child_optional("serials")) tree.add_child("serials", ptree());
        tree.get_child("serials").push_back({"", added});
    }
    std::stringstream out;
    Json::WritePtree(out, tree);
    locked.Replace(out.str());
    return before;
}

}  // namespace qrn
