#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "qrn/manifest/ManifestException.h"
#include "qrn/manifest/PackageManifest.h"

#include "XmlEventReader.h"

namespace qrn::detail {

// The refusal of a child of `files` that is not a `file` element; `key` as the tree names it.
ManifestParseException NotAFile(const std::string& key);
// The refusal of a file list longer than `maxFiles`.
ManifestParseException TooManyFiles(std::uint64_t maxFiles);

// What a package manifest reads from its XML text, collected in one pass: the first top-level
// `package` element as a property tree that keeps only the children the manifest reads, and the
// files of its first `files` element read one at a time as each `file` element ends, so that no
// tree of the whole file list is ever held. Trees are built as DocumentParser::ReadXml builds
// them (attribute sets, attributes appended as children, comments, concatenated text).
class PackageDocument : public XmlHandler {
public:
    explicit PackageDocument(std::uint64_t maxFiles) : maxFiles_(maxFiles) {}

    // Throws ManifestParseException without text when the text is not well-formed XML (or nests
    // deeper than DocumentParser::kMaxDepth); std::bad_alloc passes through.
    void Parse(std::string_view text);

    // Null when the document has no top-level `package` element.
    const boost::property_tree::ptree* Package() const { return package_ ? &*package_ : nullptr; }
    // Whether `package` has a `files` element; the rest describes the first one.
    bool HasFileList() const { return hasFileList_; }
    // Its children as the tree counts them: elements, comments, the attribute set and each
    // attribute.
    std::uint64_t FileListSize() const { return fileListSize_; }
    // Why its first child that is not a readable `file` element was refused, or null.
    std::exception_ptr FileListError() const { return fileListError_; }
    // The files read, in document order; every one of them when there is no error and no more
    // than maxFiles children.
    PackageManifest::FileList TakeFiles() { return std::move(files_); }

    void StartElement(std::string_view name, const Attributes& attributes) override;
    void EndElement() override;
    void Text(std::string_view text) override;
    void Comment(std::string_view text) override;

private:
    enum class Role { Ignored, Package, Kept, FileList, File };
    struct Frame {
        Role role;
        // Null for an element that is not kept.
        boost::property_tree::ptree* node;
        // Appended to `node` as children when the element ends.
        Attributes attributes;
    };

    void Open(Role role, boost::property_tree::ptree* node, const Attributes& attributes);
    // Counts a child of the file list; false when no more of it is read.
    bool CountFileListChild(std::uint64_t count = 1);
    void RefuseFileListChild(const std::string& key);
    void ReadFile();

    const std::uint64_t maxFiles_;
    std::vector<Frame> open_;
    std::optional<boost::property_tree::ptree> package_;
    bool hasFileList_ = false;
    std::uint64_t fileListSize_ = 0;
    std::exception_ptr fileListError_;
    // The `file` element being read.
    boost::property_tree::ptree file_;
    PackageManifest::FileList files_;
};

}  // namespace qrn::detail
