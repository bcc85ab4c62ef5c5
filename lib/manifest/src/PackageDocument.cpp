/*
 * Turns the events of an XML reader into a small property tree and a list of file manifests. Parse
 * starts the reader, which calls back for starts, ends, text and comments; a stack of open
 * elements, whose roles follow from their parents', decides where the data goes. Faults in the
 * file list are stored rather than thrown, so the caller has to check the list's size and error
 * before taking the files.
 */
#include "PackageDocument.h"

#include <array>
#include <memory>
#include <new>

#include "qrn/manifest/DocumentParser.h"

#include "TreeReading.h"

namespace qrn::detail {
namespace {

using boost::property_tree::ptree;

constexpr std::string_view kAttributes = "<xmlattr>";
constexpr std::string_view kComment = "<xmlcomment>";

// The children of `package` that StandardPackageManifest::Read looks up; only the first of each
// name is looked up, so later ones are not kept. `files` is read apart.
bool IsRead(std::string_view name) {
    // A child that the manifest starts to look up must be added here too, or it will seem absent
    // when read from text.
    static constexpr std::array<std::string_view, 10> kRead = {
        "id",     "name",    "partnerId", "versionId", "run",
        "isActive", "serial", "expires",  "channel",   "version"};
    for (const auto read : kRead) {
        if (name == read) return true;
    }
    return false;
}

// The returned reference stays valid while siblings are added, which the node pointers in open_
// depend on.
ptree& Append(ptree& parent, std::string_view key, ptree child = ptree()) {
    return parent.push_back(ptree::value_type(std::string(key), std::move(child)))->second;
}

}  // namespace

ManifestParseException NotAFile(const std::string& key) {
    return ManifestParseException("<files> holds " + Quoted(key) + ", not only <file>");
}

ManifestParseException TooManyFiles(std::uint64_t maxFiles) {
    return ManifestParseException("more than " + std::to_string(maxFiles) + " files");
}

void PackageDocument::Parse(std::string_view text) {
    try {
        if (DocumentParser::XmlDepth(text) > DocumentParser::kMaxDepth) {
            throw ManifestParseException();
        }
        ReadXmlEvents(text, *this);
    } catch (const std::bad_alloc&) {
        // Caught first because bad_alloc is a std::exception too and would be reported as a
        // malformed document below.
        throw;
    } catch (const std::exception&) {
        throw ManifestParseException();
    }
}

// Attributes go in twice: now as a set, and on EndElement as children after the nested elements.
// An element with attribute a and child path ends up with <xmlattr>, path, a.
void PackageDocument::Open(Role role, ptree* node, const Attributes& attributes) {
    Frame frame{role, node, {}};
    if (node != nullptr && !attributes.empty()) {
        ptree& set = Append(*node, kAttributes);
        for (const auto& [name, value] : attributes) Append(set, name, ptree(value));
        frame.attributes = attributes;
    }
    open_.push_back(std::move(frame));
}

// Counting goes on past the limit, so the caller can tell a long list from a refused one. The swap
// gives the list's memory back, and an earlier error also yields false, which keeps the first
// error in place.
bool PackageDocument::CountFileListChild(std::uint64_t count) {
    fileListSize_ += count;
    if (fileListSize_ > maxFiles_) {
        // Refused for its length whatever the files say: the ones read are not needed.
        PackageManifest::FileList().swap(files_);
        return false;
    }
    return !fileListError_;
}

void PackageDocument::RefuseFileListChild(const std::string& key) {
    fileListError_ = std::make_exception_ptr(NotAFile(key));
    PackageManifest::FileList().swap(files_);
}

void PackageDocument::StartElement(std::string_view name, const Attributes& attributes) {
    if (open_.empty()) {
        if (!package_ && name == "package") {
            package_.emplace();
            Open(Role::Package, &*package_, attributes);
        } else {
            // Ignored elements get a frame as well, because EndElement pops one per element.
            Open(Role::Ignored, nullptr, attributes);
        }
        return;
    }
    // Refers into open_, which Open may reallocate, so it must not be used after that call.
    Frame& parent = open_.back();
    switch (parent.role) {
        case Role::Ignored:
            Open(Role::Ignored, nullptr, attributes);
            return;
        case Role::Package:
            // A second files element fails this test and is not in IsRead either, so it is ignored
            // with all its content.
            if (name == "files" && !hasFileList_) {
                hasFileList_ = true;
                // The attribute set is the list's first child; the attributes come last.
                if (!attributes.empty() && CountFileListChild(1 + attributes.size())) {
                    RefuseFileListChild(std::string(kAttributes));
                }
                Open(Role::FileList, nullptr, {});
            } else if (IsRead(name) && FindChild(*parent.node, std::string(name)) == nullptr) {
                Open(Role::Kept, &Append(*parent.node, name), attributes);
            } else {
                Open(Role::Ignored, nullptr, attributes);
            }
            return;
        case Role::FileList:
            if (!CountFileListChild()) {
                Open(Role::Ignored, nullptr, attributes);
            } else if (name == "file") {
                // One tree serves the file elements in turn; the frame points at this member.
                file_ = ptree();
                Open(Role::File, &file_, attributes);
            } else {
                RefuseFileListChild(std::string(name));
                Open(Role::Ignored, nullptr, attributes);
            }
            return;
        case Role::Kept:
        case Role::File:
            Open(parent.role, &Append(*parent.node, name), attributes);
            return;
    }
}

void PackageDocument::EndElement() {
    Frame frame = std::move(open_.back());
    open_.pop_back();
    if (frame.node == nullptr) return;
    for (const auto& [name, value] : frame.attributes) Append(*frame.node, name, ptree(value));
    // Elements nested in a file have the File role too; the parent's role tells the outermost one,
    // whose tree is now complete.
    if (frame.role == Role::File && open_.back().role == Role::FileList) ReadFile();
}

void PackageDocument::ReadFile() {
    auto file = std::make_shared<StandardFileManifest>();
    try {
        file->Read(file_);
        files_.push_back(std::move(file));
    } catch (...) {
        // Reported after the whole text parsed: a syntax error further on comes first.
        fileListError_ = std::current_exception();
        PackageManifest::FileList().swap(files_);
    }
    file_ = ptree();
}

void PackageDocument::Text(std::string_view text) {
    if (open_.empty()) return;
    const Frame& frame = open_.back();
    // Appended, since text can arrive in pieces around child elements and comments.
    if (frame.role == Role::Kept || frame.role == Role::File) frame.node->data() += text;
}

void PackageDocument::Comment(std::string_view text) {
    if (open_.empty()) return;
    const Frame& frame = open_.back();
    switch (frame.role) {
        case Role::Kept:
        case Role::File:
            Append(*frame.node, kComment, ptree(std::string(text)));
            return;
        case Role::FileList:
            // A comment counts as a child that is not a file, so it refuses the list.
            if (CountFileListChild()) RefuseFileListChild(std::string(kComment));
            return;
        case Role::Ignored:
        case Role::Package:
            return;
    }
}

}  // namespace qrn::detail
