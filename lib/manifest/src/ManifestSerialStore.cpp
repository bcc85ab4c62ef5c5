#include "qrn/manifest/ManifestSerialStore.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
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

// How a person gets past a store that cannot be used. Starting anew loses the rollback
// protection of what was accepted before, so it is never done silently.
const char kRecover[] =
    "; remove it to start anew (signed manifests older than those accepted before are then "
    "taken once again)";

// The entries, one per stream: {"serials": [{"partner", "package", "key", "channel",
// "serial"}]}; an entry without "key" is one of before streams (see the header). None when the
// file does not exist. Empty text is damage, not an empty store: the file is only ever replaced
// whole, so it cannot be empty unless it was tampered with or the disk failed.
ptree Parse(const std::string& file, const std::optional<std::string>& text) {
    ptree tree;
    if (!text) return tree;
    if (text->empty()) {
        throw ManifestSerialStoreException("the record of accepted package manifests " + file +
                                           " is empty, so it is damaged" + kRecover);
    }
    try {
        std::stringstream in(*text);
        Json::ReadPtree(in, tree);
        const ptree& serials = tree.get_child("serials");
        // Text in place of the list: no entry could be added to it, nor the store written.
        if (!serials.data().empty()) throw std::invalid_argument("serials");
        for (const auto& [key, entry] : serials) {
            entry.get<std::string>("partner");
            entry.get<std::string>("package");
            entry.get<std::uint64_t>("serial");
            entry.get<std::string>("key", "");
            entry.get<std::string>("channel", "");
        }
    } catch (const std::exception&) {
        throw ManifestSerialStoreException("the record of accepted package manifests " + file +
                                           " cannot be read: it is damaged" + kRecover);
    }
    return tree;
}

// Runs `use` on the locked file; a failure of the file itself gets the way out added.
template <class Use>
auto WithFile(const std::string& file, bool exclusive, Use&& use) {
    std::optional<posix::LockedFile> locked;
    try {
        locked.emplace(file, exclusive);
    } catch (const ManifestSerialStoreException& e) {
        throw ManifestSerialStoreException(
            "the record of accepted package manifests cannot be used: " + std::string(e.what()) +
            "; make " + file + " a readable and writable file" + kRecover);
    }
    std::optional<std::string> text;
    try {
        text = locked->Read(kMaxStoreBytes);
    } catch (const ManifestSerialStoreException& e) {
        throw ManifestSerialStoreException(
            "the record of accepted package manifests cannot be read: " + std::string(e.what()) +
            kRecover);
    }
    return use(*locked, Parse(file, text));
}

// The serial of an entry (checked by Parse); 0 without one.
std::uint64_t SerialOf(const ptree* entry) {
    return entry ? entry->get_optional<std::uint64_t>("serial").value_or(0) : 0;
}

bool OfPackage(const ptree& entry, const SerialStream& stream) {
    return entry.get<std::string>("partner") == stream.partnerId &&
           entry.get<std::string>("package") == stream.packageId;
}

// The stream's own entry, or null.
ptree* Find(ptree& tree, const SerialStream& stream) {
    auto serials = tree.get_child_optional("serials");
    if (!serials) return nullptr;
    for (auto& [name, entry] : *serials) {
        const auto key = entry.get_optional<std::string>("key");
        if (OfPackage(entry, stream) && key && *key == stream.publicKey &&
            entry.get<std::string>("channel", "") == stream.channel) {
            return &entry;
        }
    }
    return nullptr;
}

// The newest serial that bounds the stream. A channel's: its own. A document without a channel
// (a pinned version): also every channel of its key, so that an older version is still taken
// only when a downgrade is allowed, and the entries of before streams.
std::uint64_t Bound(ptree& tree, const SerialStream& stream) {
    std::uint64_t newest = SerialOf(Find(tree, stream));
    if (!stream.channel.empty()) return newest;
    if (auto serials = tree.get_child_optional("serials")) {
        for (const auto& [name, entry] : *serials) {
            const auto key = entry.get_optional<std::string>("key");
            if (OfPackage(entry, stream) && (!key || *key == stream.publicKey)) {
                newest = std::max(newest, SerialOf(&entry));
            }
        }
    }
    return newest;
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

std::uint64_t ManifestSerialStore::Newest(const SerialStream& stream) const {
    return WithFile(file_, false,
                    [&](const posix::LockedFile&, ptree tree) { return Bound(tree, stream); });
}

std::uint64_t ManifestSerialStore::Advance(const SerialStream& stream,
                                           std::uint64_t serial) const {
    return WithFile(file_, true, [&](const posix::LockedFile& locked, ptree tree) {
        const std::uint64_t before = Bound(tree, stream);
        if (serial <= before) return before;
        if (ptree* entry = Find(tree, stream)) {
            entry->put("serial", serial);
        } else {
            ptree added;
            added.put("partner", stream.partnerId);
            added.put("package", stream.packageId);
            added.put("key", stream.publicKey);
            added.put("channel", stream.channel);
            added.put("serial", serial);
            if (!tree.get_child_optional("serials")) tree.add_child("serials", ptree());
            tree.get_child("serials").push_back({"", added});
        }
        std::stringstream out;
        Json::WritePtree(out, tree);
        try {
            locked.Replace(out.str());
        } catch (const ManifestSerialStoreException& e) {
            throw ManifestSerialStoreException(
                "the record of accepted package manifests cannot be written: " +
                std::string(e.what()) + "; make " + file_ + " a writable file" + kRecover);
        }
        return before;
    });
}

}  // namespace qrn
