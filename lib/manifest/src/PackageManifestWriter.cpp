/*
 * Turns a package description into manifest XML, and a manifest already read into such a
 * description. WritePackageManifest emits the element names that StandardPackageManifest reads,
 * and leaves out optional values that equal what the reader assumes when the element is absent.
 * PackageDescription::Of goes the other way, so a manifest can be read, changed and written again.
 */
#include "qrn/manifest/PackageManifestWriter.h"

#include <cstdio>

#include "qrn/manifest/PackageManifest.h"

namespace qrn {
namespace {

const char* PolicyName(PackageVersionManifest::Policy policy) {
    switch (policy) {
        case PackageVersionManifest::Policy::Whitelist:
            return "Whitelist";
        case PackageVersionManifest::Policy::Blacklist:
            return "Blacklist";
        case PackageVersionManifest::Policy::None:
        case PackageVersionManifest::Policy::Unset:
            // Unset is written as None because the reader refuses country codes that come without
            // a policy.
            break;
    }
    return "None";
}

// The text is escaped but the name is written as it stands, so it must be a valid element name.
void AppendElement(std::string& xml, const char* name, std::string_view text) {
    xml.append("<").append(name).append(">");
    xml.append(XmlEscape(text));
    xml.append("</").append(name).append(">\n");
}

void AppendFile(std::string& xml, const PackageDescription::File& file) {
    xml += "<file>\n";
    AppendElement(xml, "path", file.path);
    AppendElement(xml, "chunksize", std::to_string(file.chunkSize));
    AppendElement(xml, "size", std::to_string(file.size));
    xml += "<checksums>";
    // Eight digits and the terminating null.
    char hex[9];
    for (const std::uint32_t checksum : file.checksums) {
        // The checksums follow each other without separators, so the zero padding is what keeps
        // their borders: 10 becomes 0000000a.
        std::snprintf(hex, sizeof hex, "%08x", checksum);
        xml += hex;
    }
    xml += "</checksums>\n";
    // Chunk digests depend on the digest of the whole file: without it they are left out even when
    // the list holds some.
    if (file.digest) {
        AppendElement(xml, "sha256", DigestToHex(*file.digest));
        xml += "<chunkSha256>";
        for (const auto& digest : file.chunkDigests) xml += DigestToHex(digest);
        xml += "</chunkSha256>\n";
    }
    xml += "</file>\n";
}

}  // namespace

// Works on the input characters one by one, so the ampersands it writes are not escaped again: a<b
// becomes a&lt;b. Bytes of multi-byte UTF-8 characters match no case and pass unchanged.
std::string XmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string WritePackageManifest(const PackageDescription& package) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<package>\n";
    AppendElement(xml, "id", package.id);
    AppendElement(xml, "name", package.name);
    AppendElement(xml, "partnerId", package.partnerId);
    AppendElement(xml, "versionId", package.versionId);
    if (!package.runPath.empty()) AppendElement(xml, "run", package.runPath);
    AppendElement(xml, "isActive", package.active ? "true" : "false");
    // Zero stands for absent here, and the reader gives 0 for a missing number, so nothing is lost
    // by leaving it out.
    if (package.serial != 0) AppendElement(xml, "serial", std::to_string(package.serial));
    if (package.expires != 0) AppendElement(xml, "expires", std::to_string(package.expires));
    if (!package.channel.empty()) AppendElement(xml, "channel", package.channel);
    if (package.policy) {
        xml += "<version>\n";
        // The version repeats the package's versionId and run path because the reader refuses a
        // manifest in which they differ.
        AppendElement(xml, "id", package.versionId);
        if (!package.runPath.empty()) AppendElement(xml, "run", package.runPath);
        AppendElement(xml, "policy", PolicyName(*package.policy));
        xml += "<countryCodes>\n";
        for (const auto& code : package.countryCodes) AppendElement(xml, "countryCode", code);
        xml += "</countryCodes>\n</version>\n";
    }
    xml += "<files>\n";
    for (const auto& file : package.files) AppendFile(xml, file);
    xml += "</files>\n</package>\n";
    return xml;
}

// The version's own id and run are not copied, since reading has already checked that they equal
// the package's.
PackageDescription PackageDescription::Of(const StandardPackageManifest& manifest) {
    PackageDescription package;
    package.id = manifest.Id();
    package.name = manifest.Name();
    package.partnerId = manifest.PartnerId();
    package.versionId = manifest.VersionId();
    package.runPath = manifest.RunPath();
    package.active = manifest.Active();
    package.serial = manifest.Serial();
    package.expires = manifest.Expires();
    package.channel = manifest.Channel();
    // Without a version the policy stays unset, and no version element is written later.
    if (const PackageVersionManifest* version = manifest.Version()) {
        package.policy = version->policy;
        package.countryCodes = version->countryCodes;
    }
    // The braces below fill a File by position, so they must follow the order it declares.
    for (const auto& file : manifest.Files()) {
        package.files.push_back({file->Path(), file->ChunkSize(), file->FileSize(),
                                 file->Checksums(), file->ChunkDigests(), file->Digest()});
    }
    return package;
}

}  // namespace qrn
