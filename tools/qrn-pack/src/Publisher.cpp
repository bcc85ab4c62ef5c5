/*
 * Publishes a source folder as one package version below an output folder: file trees for the node
 * paths, a node list, a geolocation answer and the package manifests, signed when a key is given.
 * PublishFolder drives it: options are checked, files are copied into hidden staging folders while
 * their chunk sums are taken, and the documents are built from those sums and read back. Only then
 * are the staged trees renamed into place and the documents written, so a failure up to that point
 * leaves earlier published files and manifests as they were. Problems are reported as
 * PublishException, and Publish converts file system errors to it as well.
 */
#include "qrn/publish/Publisher.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

#include "qrn/manifest/DocumentParser.h"
#include "qrn/manifest/GeolocationManifest.h"
#include "qrn/manifest/ManifestException.h"
#include "qrn/manifest/ManifestTrust.h"
#include "qrn/manifest/NodeListManifest.h"
#include "qrn/manifest/PackageManifest.h"
#include "qrn/manifest/PackageManifestWriter.h"
#include "qrn/publish/Signing.h"

#include "BelowRoot.h"
#include "FileIo.h"
#include "Text.h"

namespace qrn::publish {
namespace fs = std::filesystem;
namespace {

using text::Quote;

// The name a file gets in the package, with forward slashes, and the place its bytes are read
// from. The two differ for a symbolic link, whose source is the resolved target.
struct SourceFile {
    std::string relative;
    fs::path source;
};

// Purely lexical, so both paths must already be canonical for the answer to hold. "/a/b/c"
// relative to "/a/b" is "c" and counts as inside; "/a/x" gives "../x" and does not. A path equal
// to the root gives "." and counts as inside.
bool IsInside(const fs::path& path, const fs::path& root) {
    const fs::path relative = path.lexically_relative(root);
    return !relative.empty() && *relative.begin() != "..";
}

// Brings the spellings of a node path to one form with a slash at both ends: "cdn" becomes
// "/cdn/", and an empty path becomes "/", whose single slash serves as both. PublishFolder relies
// on this to recognize equal paths, and VerifyNodeList to compare them.
std::string NormalizeNodePath(std::string path) {
    if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
    if (path.back() != '/') path.push_back('/');
    return path;
}

// The checks of CheckFilePath for a path whose parts may also be empty (leading or trailing
// slashes of a node path).
void CheckParts(const std::string& path, const std::string& what, bool allowEmptyParts) {
    if (!text::IsValidUtf8(path))
        throw PublishException(what + " " + Quote(path) + " is not UTF-8");
    if (text::HasControlCharacter(path)) {
        throw PublishException(what + " " + Quote(path) + " contains a control character");
    }
    std::size_t begin = 0;
    // The bound includes path.size() so that the empty part after a trailing slash is seen too:
    // "a/" yields "a" and then, with begin at 2, an empty part, which is refused unless empty
    // parts are allowed.
    while (begin <= path.size()) {
        std::size_t end = path.find('/', begin);
        if (end == std::string::npos) end = path.size();
        const std::string_view part(path.data() + begin, end - begin);
        if (part == "." || part == ".." || (part.empty() && !allowEmptyParts)) {
            throw PublishException(what + " " + Quote(path) +
                                   " has an empty, \".\" or \"..\" part");
        }
        begin = end + 1;
    }
}

// Lists the files to publish and throws on the first entry that cannot be published. Folders
// themselves are not recorded, so an empty one leaves no trace in the package.
std::vector<SourceFile> CollectFiles(const fs::path& folder) {
    // Made canonical so that IsInside can compare it with the canonical targets of links.
    const fs::path root = fs::canonical(folder);
    std::vector<SourceFile> files;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
        const std::string relative = it->path().lexically_relative(root).generic_string();
        Publisher::CheckFilePath(relative);
        // symlink_status looks at the link itself; a status that followed it would hide links from
        // the checks below.
        const fs::file_status status = it->symlink_status();
        if (fs::is_symlink(status)) {
            std::error_code error;
            const fs::path target = fs::canonical(it->path(), error);
            if (error) throw PublishException("symbolic link " + Quote(relative) + " is broken");
            if (!IsInside(target, root)) {
                throw PublishException("symbolic link " + Quote(relative) +
                                       " leads outside the source folder");
            }
            if (fs::is_directory(target)) {
                throw PublishException("symbolic link " + Quote(relative) +
                                       " leads to a folder; links to folders are not followed");
            }
            if (!fs::is_regular_file(target)) {
                throw PublishException("symbolic link " + Quote(relative) +
                                       " does not lead to a regular file");
            }
            // The file is listed under the link's name but read from its target, so the package
            // holds a regular file there.
            files.push_back({relative, target});
        } else if (fs::is_directory(status)) {
            continue;
        } else if (fs::is_regular_file(status)) {
            files.push_back({relative, it->path()});
        } else {
            throw PublishException(Quote(relative) + " is not a regular file or folder");
        }
    }
    // Directory iteration has no fixed order; sorting makes the order of files in the manifest
    // depend on their names alone.
    std::sort(files.begin(), files.end(),
              [](const SourceFile& a, const SourceFile& b) { return a.relative < b.relative; });
    return files;
}

// Compares against the ASCII range directly, so the locale plays no part. GeolocationJson also
// relies on this check to insert the code without escaping.
void CheckCountryCode(const std::string& code, const std::string& what) {
    const bool valid = code.size() == 2 && std::all_of(code.begin(), code.end(),
                                                       [](char c) { return c >= 'A' && c <= 'Z'; });
    if (!valid) {
        throw PublishException(what + " " + Quote(code) +
                               " is not a country code of two upper-case letters");
    }
}

// Runs before anything is read from the source or written to the output. Later steps build paths
// from the identifiers and node paths without checking them again.
void CheckOptions(const PublishOptions& options) {
    Publisher::CheckIdentifier(options.partnerId, "partner");
    Publisher::CheckIdentifier(options.packageId, "package");
    Publisher::CheckIdentifier(options.versionId, "version");
    // manifests/<package>/current.xml names the current version; a version of that name would
    // overwrite it.
    if (options.versionId == "current") {
        throw PublishException("version \"current\" is reserved for the current manifest");
    }
    if (options.name.empty()) throw PublishException("the package name is empty");
    if (!text::IsValidUtf8(options.name) || text::HasControlCharacter(options.name)) {
        throw PublishException("package name " + Quote(options.name) +
                               " is not UTF-8 text without control characters");
    }
    if (options.chunkSize == 0) throw PublishException("the chunk size must not be 0");
    // Clients refuse manifests with larger chunks.
    if (options.chunkSize > StandardFileManifest::kMaxChunkSize) {
        throw PublishException("the chunk size must not be above " +
                               std::to_string(StandardFileManifest::kMaxChunkSize) + " bytes");
    }
    if (!options.runPath.empty()) Publisher::CheckFilePath(options.runPath);
    // Describe copies country codes only when a policy is set, so codes without one would silently
    // vanish from the manifest.
    if (!options.policy && !options.countryCodes.empty()) {
        throw PublishException("country codes need a policy (Whitelist or Blacklist)");
    }
    for (const auto& code : options.countryCodes) CheckCountryCode(code, "country");
    if (!options.geoCountry.empty()) CheckCountryCode(options.geoCountry, "geolocation country");
    if (options.nodes.empty()) throw PublishException("at least one node is needed");
    for (const auto& node : options.nodes) {
        // A NodeSpec can be filled in without going through Parse, so its path is checked here in
        // the same normalized form.
        CheckParts(NormalizeNodePath(node.path), "node path", true);
    }
    if (options.outDir.empty()) throw PublishException("no output folder given");
    if (!fs::is_directory(options.sourceDir)) {
        throw PublishException("source folder " + Quote(options.sourceDir) + " is not a folder");
    }
    // The output folder may not exist yet, which canonical would refuse; weakly_canonical resolves
    // the part that exists and keeps the rest.
    const fs::path out = fs::weakly_canonical(options.outDir);
    const fs::path source = fs::canonical(options.sourceDir);
    // With the output below the source, CollectFiles would take up earlier published trees as
    // package files.
    if (out == source || IsInside(out, source)) {
        throw PublishException("the output folder must not lie inside the source folder");
    }
}

// Removes the staging folders of a publish that did not finish.
class StagingGuard {
public:
    // Runs during unwinding too, where a second exception would end the process, so errors in
    // removal are dropped. A folder that was already renamed away is no error for remove_all.
    ~StagingGuard() {
        for (const auto& folder : folders_) {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    }
    void Add(const fs::path& folder) { folders_.push_back(folder); }
    void Release() { folders_.clear(); }

private:
    std::vector<fs::path> folders_;
};

// Copies one file into the staging tree and returns its sums under its package name. CollectFiles
// lists no folders, so the parents are made here.
PublishedFile CopyFile(const SourceFile& file, const fs::path& target, std::uint64_t chunkSize) {
    fs::create_directories(target.parent_path());
    const std::string targetText = target.string();
    // O_EXCL demands a new file. The staging folder was just made empty, so anything already at
    // this name is an error and not something to overwrite.
    io::UniqueFd out(::open(targetText.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (out.Get() < 0) {
        throw PublishException("cannot create " + targetText + ": " + std::strerror(errno));
    }
    ChunkSummer summer(chunkSize);
    // One pass: the copy and the sums come from the same bytes even if the source changes.
    io::ReadBlocks(file.source.string(), [&](const unsigned char* data, std::size_t size) {
        io::WriteAll(out.Get(), data, size, targetText);
        summer.Add(data, size);
    });
    // Closed explicitly before the sums are returned, so that a write error reported at close
    // stops the publication.
    out.Close(targetText);
    return PublishedFile{file.relative, summer.Take()};
}

// Links (or, across file systems, copies) every file of one staged tree into another.
void Replicate(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    for (fs::recursive_directory_iterator it(from), end; it != end; ++it) {
        const fs::path target = to / it->path().lexically_relative(from);
        if (it->is_directory()) {
            fs::create_directories(target);
            continue;
        }
        std::error_code error;
        fs::create_hard_link(it->path(), target, error);
        // Any failure to link leads here, not only a different file system. If the copy fails as
        // well, it throws and the publication stops.
        if (error) fs::copy_file(it->path(), target);
    }
}

// Puts `staged` in place of `target`, which may exist.
void Swap(const fs::path& staged, const fs::path& target) {
    // symlink_status also sees a link whose target is missing; a plain exists would report such a
    // name as free.
    if (fs::exists(fs::symlink_status(target))) {
        const fs::path old = target.parent_path() / ("." + target.filename().string() + ".old-" +
                                                     std::to_string(::getpid()));
        // For version "1.0" and process 4321 the old tree moves to ".1.0.old-4321". A leftover of
        // that name, possible when process numbers repeat, must go first, as a folder cannot be
        // renamed onto one that is not empty.
        fs::remove_all(old);
        fs::rename(target, old);
        fs::rename(staged, target);
        fs::remove_all(old);
    } else {
        fs::rename(staged, target);
    }
}

boost::property_tree::ptree ParseXml(const std::string& xml) {
    std::stringstream in(xml);
    boost::property_tree::ptree tree;
    DocumentParser::ReadXml(in, tree);
    return tree;
}

// The document must read back through the same reader the clients use, with the same values.
void VerifyPackageManifest(const std::string& xml, const PackageDescription& written) {
    StandardPackageManifest manifest;
    try {
        manifest.Read(ParseXml(xml));
    } catch (const ManifestException&) {
        throw PublishException("the package manifest does not read back");
    }
    // Compares the whole description, so a value that the writer or the reader changes on the way
    // stops the publication before any tree is swapped in.
    if (PackageDescription::Of(manifest) != written) {
        throw PublishException("the package manifest reads back differently");
    }
}

void VerifyNodeList(const std::string& xml, const std::vector<NodeSpec>& nodes) {
    StandardNodeListManifest manifest;
    try {
        manifest.Read(ParseXml(xml));
    } catch (const ManifestException&) {
        throw PublishException("the node list does not read back");
    }
    // The reader drops nodes of weight 0 unless every weight is 0.
    const bool allZero = std::all_of(nodes.begin(), nodes.end(),
                                     [](const NodeSpec& node) { return node.weight == 0; });
    // Weights 0 and 5 leave only the second node to expect, with weight 5. Weights 0 and 0 leave
    // both, and each must read back as weight 1. The order must match that of `nodes`.
    std::vector<const NodeSpec*> expected;
    for (const auto& node : nodes) {
        if (allZero || node.weight != 0) expected.push_back(&node);
    }
    // The sizes are compared first; a difference ends the loop before it starts, so the index
    // stays within both lists.
    bool same = manifest.Nodes().size() == expected.size();
    for (std::size_t i = 0; same && i < expected.size(); ++i) {
        const auto& read = *manifest.Nodes()[i];
        same = read.Host() == expected[i]->host &&
               read.Path() == NormalizeNodePath(expected[i]->path) &&
               read.Weight() == (allZero ? 1 : expected[i]->weight);
    }
    if (!same) throw PublishException("the node list reads back differently");
}

// Accepts plain decimal digits only. from_chars takes no leading blank or plus sign, stops at the
// "a" of "12a", which the end check catches, and reports a value too large for 64 bits as an
// error.
std::uint64_t ParseUnsigned(const std::string& text, const std::string& what) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        throw PublishException(what + " " + Quote(text) + " is not an unsigned number");
    }
    return value;
}

// Declared ahead because Publisher::Publish calls it, while its definition stands at the end of
// the file. Both unnamed namespace blocks are the same namespace within this file.
PublishResult PublishFolder(PublishOptions options);

// Later than every manifest of the package in `folder`, so that clients that remember the newest
// serial they accepted take this publication as newer, even within one second.
std::uint64_t ChooseSerial(const fs::path& folder) {
    // Seconds since the epoch are the starting point. With a clock at 1000 and an existing serial
    // of 1000 the result is 1001; with an existing serial of 990 it stays 1000. A clock set back
    // is covered the same way.
    std::uint64_t serial = static_cast<std::uint64_t>(::time(nullptr));
    std::error_code error;
    // On a first publication the folder is missing: the iterator sets `error`, the loop does not
    // run and the clock value stands.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        // Signatures end in ".sig" and are skipped, while current.xml is read like the manifests
        // of single versions.
        if (it->path().extension() != ".xml") continue;
        try {
            StandardPackageManifest existing;
            existing.Read(ParseXml(io::ReadFile(it->path().string())));
            serial = std::max(serial, existing.Serial() + 1);
        } catch (const std::exception&) {
            // Not a manifest of ours: it constrains nothing.
        }
    }
    return serial;
}

// Writes the manifest `name` into the folder `folder` (named `folderPath`), with its signature
// beside it, or removes a stale signature of an earlier signed publication, which would no
// longer match.
void WriteManifest(int folder, const std::string& folderPath, const std::string& name,
                   const std::string& xml, const std::string& signature) {
    const std::string signatureName = name + ".sig";
    if (signature.empty()) {
        // The old signature goes first, so the new unsigned document never stands beside a
        // signature made for another one.
        io::RemoveFileIn(folder, signatureName);
        io::WriteFileIn(folder, folderPath, name, xml, 0644);
        return;
    }
    // Back to back: a client that reads between the two sees a mismatch and refuses, never a
    // document taken for signed that is not.
    io::WriteFileIn(folder, folderPath, name, xml, 0644);
    io::WriteFileIn(folder, folderPath, signatureName, signature, 0644);
}

}  // namespace

// Reads "host[,weight[,path]]"; what is left out keeps the default of NodeSpec.
// "a.example:8080,5,cdn" gives host "a.example:8080", weight 5 and path "/cdn/". Everything after
// the second comma belongs to the path, further commas included.
NodeSpec NodeSpec::Parse(const std::string& text) {
    NodeSpec node;
    const auto firstComma = text.find(',');
    node.host = text.substr(0, firstComma);
    if (firstComma != std::string::npos) {
        const auto secondComma = text.find(',', firstComma + 1);
        node.weight =
            ParseUnsigned(text.substr(firstComma + 1, secondComma - firstComma - 1), "node weight");
        if (secondComma != std::string::npos) node.path = text.substr(secondComma + 1);
    }
    // A host name or address, optionally with a port; nothing that could change the URL.
    const bool hostValid =
        !node.host.empty() && std::all_of(node.host.begin(), node.host.end(), [](char c) {
            // The cast is needed because isalnum is undefined for negative char values. strchr
            // also finds the terminating zero of its string, so a zero byte has to be excluded
            // separately.
            return std::isalnum(static_cast<unsigned char>(c)) ||
                   (c != '\0' && std::strchr(".-_:[]", c) != nullptr);
        });
    if (!hostValid) throw PublishException("node host " + Quote(node.host) + " is not valid");
    std::string port;
    // An IPv6 address stands in brackets because its colons would otherwise look like the start of
    // a port. In "[::1]:443" the bracket closes at index 4, a colon must follow at 5, and the port
    // starts at 6. "[]" has its closing bracket at index 1 and is refused as empty.
    if (node.host.front() == '[') {
        const auto close = node.host.find(']');
        if (close == std::string::npos || close == 1 ||
            (close + 1 < node.host.size() && node.host[close + 1] != ':')) {
            throw PublishException("node host " + Quote(node.host) + " is not valid");
        }
        if (close + 1 < node.host.size()) port = node.host.substr(close + 2);
    } else if (const auto colon = node.host.find(':'); colon != std::string::npos) {
        // Outside brackets one colon may occur, and not at the start: "fe80::1" is refused for its
        // second colon.
        if (node.host.find_first_of(":[]", colon + 1) != std::string::npos || colon == 0) {
            throw PublishException("node host " + Quote(node.host) + " is not valid");
        }
        port = node.host.substr(colon + 1);
    }
    // "a.example:" has an empty port but ends in a colon; it still enters here, and ParseUnsigned
    // refuses the empty text.
    if (!port.empty() || node.host.back() == ':') {
        const auto number = ParseUnsigned(port, "node port");
        if (number == 0 || number > 65535) {
            throw PublishException("node port in " + Quote(node.host) + " is out of range");
        }
    }
    node.path = NormalizeNodePath(node.path);
    CheckParts(node.path, "node path", true);
    return node;
}

// Accepts relative paths without empty, "." or ".." parts, so "a/b" passes while "a//b", "a/" and
// "../a" throw. CollectFiles applies it to folders as well as files.
void Publisher::CheckFilePath(const std::string& path) {
    if (path.empty()) throw PublishException("a file path is empty");
    if (path.front() == '/') throw PublishException("file path " + Quote(path) + " is absolute");
    CheckParts(path, "file path", false);
}

// Identifiers become single folder or file names below the output folder, so none may contain a
// separator or be "." or "..". `what` only names the value in the message.
void Publisher::CheckIdentifier(const std::string& value, const std::string& what) {
    if (value.empty()) throw PublishException("the " + what + " identifier is empty");
    if (value.find('/') != std::string::npos || value.find('\\') != std::string::npos) {
        throw PublishException(what + " " + Quote(value) + " must not contain a slash");
    }
    CheckParts(value, what, false);
}

// Feeds the same ChunkSummer that CopyFile uses, so equal bytes and an equal chunk size give the
// sums a publication would record.
ChunkSummer::Sums Publisher::ChunkSums(const std::string& path, std::uint64_t chunkSize) {
    if (chunkSize == 0) throw PublishException("the chunk size must not be 0");
    ChunkSummer summer(chunkSize);
    io::ReadBlocks(path,
                   [&](const unsigned char* data, std::size_t size) { summer.Add(data, size); });
    return summer.Take();
}

// Uses the serial as given: replacing 0 by a chosen one is the job of PublishFolder. The channel
// is not set here either; PublishFolder sets it on a copy for current.xml.
PackageDescription Publisher::Describe(const PublishOptions& options,
                                       const std::vector<PublishedFile>& files) {
    static const std::map<CountryPolicy, PackageVersionManifest::Policy> kPolicies = {
        {CountryPolicy::None, PackageVersionManifest::Policy::None},
        {CountryPolicy::Whitelist, PackageVersionManifest::Policy::Whitelist},
        {CountryPolicy::Blacklist, PackageVersionManifest::Policy::Blacklist}};
    PackageDescription package;
    package.id = options.packageId;
    package.name = options.name;
    package.partnerId = options.partnerId;
    package.versionId = options.versionId;
    package.runPath = options.runPath;
    package.active = options.active;
    package.serial = options.serial;
    package.expires = options.expiresAt;
    // Without a policy, both the policy and the country codes keep the defaults of
    // PackageDescription.
    if (options.policy) {
        package.policy = kPolicies.at(*options.policy);
        package.countryCodes = options.countryCodes;
    }
    // options.chunkSize is recorded for each file, so the sums in `files` must have been made with
    // that same size; nothing here can detect a difference.
    for (const auto& file : files) {
        package.files.push_back({file.path, options.chunkSize, file.sums.size, file.sums.checksums,
                                 file.sums.chunkDigests, file.sums.digest});
    }
    return package;
}

std::string Publisher::PackageManifestXml(const PublishOptions& options,
                                          const std::vector<PublishedFile>& files) {
    return WritePackageManifest(Describe(options, files));
}

// Writes weights unchanged, zeros included; how the reader treats those is allowed for in
// VerifyNodeList. The host doubles as the node's identifier.
std::string Publisher::NodeListXml(const std::vector<NodeSpec>& nodes) {
    std::ostringstream xml;
    xml << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ArrayOfNodeInfo>\n";
    for (const auto& node : nodes) {
        xml << "<NodeInfo>\n<NodeId>" << XmlEscape(node.host) << "</NodeId>\n";
        xml << "<Host>" << XmlEscape(node.host) << "</Host>\n";
        xml << "<Path>" << XmlEscape(NormalizeNodePath(node.path)) << "</Path>\n";
        xml << "<Weight>" << node.weight << "</Weight>\n</NodeInfo>\n";
    }
    xml << "</ArrayOfNodeInfo>\n";
    return xml.str();
}

std::string Publisher::GeolocationJson(const std::string& country) {
    CheckCountryCode(country, "geolocation country");
    // A local stand-in for the geolocation service: the client is on this machine.
    return "{\"ip\": \"127.0.0.1\", \"country_code\": \"" + country +
           "\", \"country_name\": \"\", \"country_code3\": \"\", \"continent_code\": \"\", "
           "\"isp\": \"local\"}\n";
}

// Many std::filesystem calls below report failure by throwing filesystem_error; it is converted
// here so that callers get the same exception type as for other publishing errors.
PublishResult Publisher::Publish(const PublishOptions& options) {
    try {
        return PublishFolder(options);
    } catch (const fs::filesystem_error& error) {
        throw PublishException(error.what());
    }
}

namespace {

// Takes the options by value because a serial of 0 is replaced in this copy, which Describe then
// reads.
PublishResult PublishFolder(PublishOptions options) {
    CheckOptions(options);
    std::optional<SigningKey> key;
    // Loaded before any output is made, so an unusable key file stops the publication early.
    if (!options.signKeyFile.empty()) key.emplace(SigningKey::Load(options.signKeyFile));

    const fs::path out = fs::absolute(options.outDir);
    const std::string manifestsRelative = "manifests/" + options.packageId;
    const fs::path manifests = out / manifestsRelative;
    // Refused before anything is written: a link there would take the manifests elsewhere.
    io::OpenFolderBelow(out.string(), manifestsRelative, false);
    // A serial given by the caller is used as it is; only 0 asks for a choice. The choice reads
    // the manifests folder, hence after the link check above.
    if (options.serial == 0) options.serial = ChooseSerial(manifests);
    const std::vector<SourceFile> sources = CollectFiles(options.sourceDir);
    // The run path must equal a collected name exactly, including case and forward slashes.
    if (!options.runPath.empty() &&
        std::none_of(sources.begin(), sources.end(),
                     [&](const SourceFile& file) { return file.relative == options.runPath; })) {
        throw PublishException("run file " + Quote(options.runPath) +
                               " is not a file of the source folder");
    }

    // Every distinct node path serves the same files.
    std::vector<std::string> nodePaths;
    for (const auto& node : options.nodes) {
        // Normalized before comparing, so "cdn" and "/cdn/" share one tree. Two hosts with the
        // same path also need only one.
        const std::string path = NormalizeNodePath(node.path);
        if (std::find(nodePaths.begin(), nodePaths.end(), path) == nodePaths.end()) {
            nodePaths.push_back(path);
        }
    }

    PublishResult result;
    result.serial = options.serial;
    StagingGuard guard;
    std::vector<std::pair<fs::path, fs::path>> swaps;  // staged folder, final folder
    // For version "1.0" and process 4321 this is ".1.0.staging-4321". It lies in the package
    // folder itself, so Swap can rename it to the final name beside it.
    const std::string stagingName =
        "." + options.versionId + ".staging-" + std::to_string(::getpid());
    {
        for (const auto& nodePath : nodePaths) {
            const std::string packageRelative =
                nodePath.substr(1) + options.partnerId + "/" + options.packageId;
            // Made, or found, without a link on the way; the staging below it is made here.
            io::OpenFolderBelow(out.string(), packageRelative, true);
            const fs::path packageFolder = out / packageRelative;
            const fs::path staged = packageFolder / stagingName;
            // Clears what an interrupted run with the same process number may have left; CopyFile
            // would fail on files already there.
            fs::remove_all(staged);
            fs::create_directories(staged);
            guard.Add(staged);
            // An empty `swaps` marks the first node path. Only there are the sources read and
            // summed, so result.files gets each file once, and all trees hold the bytes that were
            // summed.
            if (swaps.empty()) {
                for (const auto& source : sources) {
                    const fs::path target = staged / fs::path(source.relative);
                    result.files.push_back(CopyFile(source, target, options.chunkSize));
                }
            } else {
                // Reads the first tree at its staging place, so no swap may happen until this loop
                // is done.
                Replicate(swaps.front().first, staged);
            }
            swaps.emplace_back(staged, packageFolder / options.versionId);
        }

        // Has to follow the copying, because the sizes and sums come from result.files.
        const PackageDescription package = Publisher::Describe(options, result.files);
        const std::string manifestXml = WritePackageManifest(package);
        VerifyPackageManifest(manifestXml, package);
        // The document of the current version says so, under the signature: the one of a
        // version never made current cannot pass for it.
        PackageDescription currentPackage = package;
        // Set on a copy, so the manifest under the version's own name stays without the channel.
        // The two documents therefore differ and are signed separately.
        currentPackage.channel = kCurrentChannel;
        const std::string currentXml = WritePackageManifest(currentPackage);
        VerifyPackageManifest(currentXml, currentPackage);
        const std::string nodeListXml = Publisher::NodeListXml(options.nodes);
        VerifyNodeList(nodeListXml, options.nodes);

        // The trees go in before the documents that refer to them, so a new manifest does not
        // appear ahead of its files. If a swap throws, the guard still removes the trees left in
        // staging.
        for (const auto& [staged, target] : swaps) Swap(staged, target);
        // The staging names no longer exist once all swaps are done, so there is nothing left to
        // remove.
        guard.Release();

        const io::UniqueFd root = io::OpenFolderBelow(out.string(), "", false);
        const io::UniqueFd nodes = io::OpenFolderBelow(out.string(), "nodes", true);
        result.nodeListFile = (out / "nodes" / (options.partnerId + ".xml")).string();
        WriteManifest(nodes.Get(), (out / "nodes").string(), options.partnerId + ".xml",
                      nodeListXml,
                      key ? key->SignNodeList(options.partnerId, nodeListXml) : std::string());

        const fs::path geolocation = out / "geo-location";
        // An existing answer is kept unless a country was given. symlink_status makes even a link
        // with a missing target count as existing. With neither a file nor a country, "ZZ" is
        // written, which passes the check in GeolocationJson.
        if (!options.geoCountry.empty() || !fs::exists(fs::symlink_status(geolocation))) {
            io::WriteFileIn(
                root.Get(), out.string(), "geo-location",
                Publisher::GeolocationJson(options.geoCountry.empty() ? "ZZ" : options.geoCountry),
                0644);
            result.wroteGeolocation = true;
        }

        const io::UniqueFd manifestFolder =
            io::OpenFolderBelow(out.string(), manifestsRelative, true);
        result.manifestFile = (manifests / (options.versionId + ".xml")).string();
        // Set only with a key, matching WriteManifest, which writes a signature file only when the
        // signature is not empty.
        if (key) result.signatureFile = result.manifestFile + ".sig";
        WriteManifest(manifestFolder.Get(), manifests.string(), options.versionId + ".xml",
                      manifestXml, key ? key->SignManifest(manifestXml) : std::string());
        const fs::path current = manifests / "current.xml";
        // Written on request, or when the package has no current version yet, so a first
        // publication becomes current by itself. It comes last, after the trees, the node list and
        // the version's own manifest are in place.
        if (options.writeCurrent || !fs::exists(fs::symlink_status(current))) {
            WriteManifest(manifestFolder.Get(), manifests.string(), "current.xml", currentXml,
                          key ? key->SignManifest(currentXml) : std::string());
            result.wroteCurrent = true;
        }
    }
    return result;
}

}  // namespace
}  // namespace qrn::publish
