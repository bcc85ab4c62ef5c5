#include "qrn/manifest/TransferManifest.h"

#include "qrn/manifest/ManifestException.h"

#include "StoredText.h"
#include "TreeReading.h"

namespace qrn {
namespace {

const char* const kKeys[] = {"transferId", "partnerId", "packageId", "versionId", "destPath"};

// The exact bytes of a value that is not valid UTF-8 go under its key with this suffix.
const char kBytesSuffix[] = "Hex";

// The value of `key`: the exact bytes when they were stored beside it, else its text.
std::string ReadValue(const boost::property_tree::ptree& tree, const std::string& key) {
    const std::string& text = detail::RequiredText(tree, key);
    const auto* exact = detail::FindChild(tree, key + kBytesSuffix);
    if (!exact) return text;
    auto bytes = detail::BytesOfHex(exact->data());
    if (!bytes) throw ManifestParseException();
    return *bytes;
}

// The trust requirement; absent in records from before it was kept.
void ReadTrust(const boost::property_tree::ptree& tree, TransferParams& params) {
    const auto* required = detail::FindChild(tree, "signaturesRequired");
    const auto* keys = detail::FindChild(tree, "publicKeys");
    if (!required && !keys) return;
    if (!required || !keys || !required->empty()) throw ManifestParseException();
    if (required->data() == "true") {
        params.signaturesRequired = true;
    } else if (required->data() != "false") {
        throw ManifestParseException();
    }
    // An empty array is written as "".
    if (keys->empty() && !keys->data().empty()) throw ManifestParseException();
    for (const auto& [name, key] : *keys) {
        if (!name.empty() || !key.empty() || key.data().empty()) throw ManifestParseException();
        params.publicKeys.push_back(key.data());
    }
    // Keys that need no signature would be a record no writer makes.
    if (!params.publicKeys.empty() && !params.signaturesRequired) throw ManifestParseException();
}

// The files that were in the destination before the start; absent in records from before they
// were kept, and in records of transfers stored before their start. Stored as hexadecimal
// bytes: a path need not be text.
void ReadExistingFiles(const boost::property_tree::ptree& tree, TransferParams& params) {
    const auto* files = detail::FindChild(tree, "existingFiles");
    if (!files) return;
    if (files->empty() && !files->data().empty()) throw ManifestParseException();
    auto paths = std::make_shared<std::set<std::string>>();
    for (const auto& [name, file] : *files) {
        if (!name.empty() || !file.empty()) throw ManifestParseException();
        auto path = detail::BytesOfHex(file.data());
        if (!path || path->empty()) throw ManifestParseException();
        paths->insert(std::move(*path));
    }
    params.existingFiles = std::move(paths);
}

}  // namespace

void TransferManifest::Read(const boost::property_tree::ptree& tree) {
    try {
        params = TransferParams();
        params.transferId = ReadValue(tree, "transferId");
        params.partnerId = ReadValue(tree, "partnerId");
        params.packageId = ReadValue(tree, "packageId");
        params.versionId = ReadValue(tree, "versionId");
        params.destPath = ReadValue(tree, "destPath");
        ReadTrust(tree, params);
        ReadExistingFiles(tree, params);
        completedAt.reset();
        if (const auto* completed = detail::FindChild(tree, "completedAt")) {
            if (!completed->empty()) throw ManifestParseException();
            std::size_t used = 0;
            completedAt = std::stoll(completed->data(), &used);
            if (used != completed->data().size()) throw ManifestParseException();
        }
    } catch (const std::exception&) {
        throw ManifestParseException();
    }
}

void TransferManifest::Write(boost::property_tree::ptree& tree) const {
    try {
        params.Describe(tree);
        // Readers before this form read the readable text and ignore the exact bytes.
        for (const char* key : kKeys) {
            auto& node = tree.get_child(boost::property_tree::ptree::path_type(key, '\0'));
            const std::string value = node.data();
            if (detail::IsStorableText(value)) continue;
            node.put_value(detail::ReadableText(value));
            tree.put(boost::property_tree::ptree::path_type(std::string(key) + kBytesSuffix, '\0'),
                     detail::HexBytes(value));
        }
        tree.put(boost::property_tree::ptree::path_type("signaturesRequired", '\0'),
                 std::string(params.signaturesRequired ? "true" : "false"));
        boost::property_tree::ptree keys;
        for (const auto& key : params.publicKeys) {
            keys.push_back({"", boost::property_tree::ptree(key)});
        }
        tree.put_child(boost::property_tree::ptree::path_type("publicKeys", '\0'), keys);
        if (params.existingFiles) {
            boost::property_tree::ptree files;
            for (const auto& path : *params.existingFiles) {
                files.push_back({"", boost::property_tree::ptree(detail::HexBytes(path))});
            }
            tree.put_child(boost::property_tree::ptree::path_type("existingFiles", '\0'), files);
        }
        if (completedAt) {
            tree.put(boost::property_tree::ptree::path_type("completedAt", '\0'),
                     std::to_string(*completedAt));
        }
    } catch (const std::exception&) {
        throw ManifestParseException();
    }
}

}  // namespace qrn
