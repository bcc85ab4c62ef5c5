#include "qrn/manifest/ManifestStore.h"

#include <iomanip>
#include <random>
#include <sstream>

#include "qrn/common/Json.h"
#include "qrn/common/Path.h"
#include "qrn/file/DirectoryIterator.h"
#include "qrn/file/Exception.h"
#include "qrn/file/SharedFile.h"
#include "qrn/file/TextReader.h"
#include "qrn/file/TextWriter.h"
#include "qrn/manifest/ManifestException.h"

namespace qrn {
namespace {

// Opens the stored file of `relative`. `Misfit` is the file exception that means the
// identifier does not fit (missing when reading, existing when writing).
template <typename Misfit>
std::shared_ptr<file::SharedFile> OpenFile(const file::Filesystem& filesystem,
                                           const std::string& relative, file::OpenType type) {
    try {
        const std::string root = filesystem.GetApplicationDataPath(ResourceDomain::User);
        // Records name the user's folders and hosts: the user's alone.
        return filesystem.OpenPrivateFile(root, relative, type);
    } catch (const Misfit&) {
        throw ManifestLocatorException();
    } catch (const file::BadPathException&) {
        throw ManifestLocatorException();
    } catch (...) {
        throw ManifestStreamException();
    }
}

// Sixteen random hexadecimal digits: two writers of one id never share a temporary file.
std::string UniqueSuffix() {
    std::random_device source;
    std::uniform_int_distribution<std::uint64_t> draw;
    std::ostringstream text;
    text << std::hex << std::setw(16) << std::setfill('0') << draw(source);
    return text.str();
}

}  // namespace

TempFileManifestStoreImpl::TempFileManifestStoreImpl(std::string folder,
                                                     file::Filesystem& filesystem)
    : folder_(std::move(folder)), filesystem_(filesystem) {}

void TempFileManifestStoreImpl::ReadManifestStream(const std::string& id, std::stringstream& out) {
    const std::string relative = file::Path::Append(folder_, GetFilename(id));
    const auto stored =
        OpenFile<file::NotFoundException>(filesystem_, relative, file::OpenType::OpenExisting);
    if (!file::TextReader::ReadToStringstream(*stored, out)) throw ManifestStreamException();
}

void TempFileManifestStoreImpl::WriteManifestStream(std::stringstream& in, const std::string& id) {
    const std::string relative = file::Path::Append(folder_, GetFilename(id));
    // Written whole under a name of its own, synced, then renamed: a crash at any point leaves
    // either no record or a complete one, never an empty or partial file under the id.
    const std::string temp = relative + "." + UniqueSuffix() + ".tmp";
    std::string root;
    try {
        root = filesystem_.GetApplicationDataPath(ResourceDomain::User);
        {
            const auto written =
                OpenFile<file::InUseException>(filesystem_, temp, file::OpenType::CreateNew);
            if (!file::TextWriter::WriteStringToFile(*written, in.str())) {
                throw ManifestStreamException();
            }
            written->Flush();
        }
        filesystem_.RenameNoReplace(root, temp, relative);
    } catch (...) {
        DeleteNoThrow(root, temp);
        try {
            throw;
        } catch (const ManifestException&) {
            throw;
        } catch (const file::InUseException&) {
            throw ManifestLocatorException();  // stored already: never overwritten
        } catch (const file::BadPathException&) {
            throw ManifestLocatorException();
        } catch (...) {
            throw ManifestStreamException();
        }
    }
}

void TempFileManifestStoreImpl::DeleteNoThrow(const std::string& root,
                                              const std::string& relative) const {
    if (root.empty()) return;
    try {
        filesystem_.DeleteFromPath(root, relative, false, false);
    } catch (...) {
        // Left over: not listed as a record, since its name does not end in the record's.
    }
}

std::vector<std::string> TempFileManifestStoreImpl::Ids() const {
    std::vector<std::string> ids;
    try {
        const std::string folder = file::Path::Join(
            filesystem_.GetApplicationDataPath(ResourceDomain::User), folder_);
        // The file name of an id is the id and a suffix; temporaries end otherwise.
        const std::string suffix = GetFilename("");
        for (file::DirectoryIterator it = filesystem_.Iterator(folder); !it.End(); ++it) {
            if (it.IsDirectory()) {
                it.Skip();
                continue;
            }
            const std::string name = file::Path::Leaf(*it);
            if (name.size() > suffix.size() && name.ends_with(suffix) &&
                GetFilename(name.substr(0, name.size() - suffix.size())) == name) {
                ids.push_back(name.substr(0, name.size() - suffix.size()));
            }
        }
    } catch (...) {
        // No folder yet, or none readable: nothing stored.
    }
    return ids;
}

bool TempFileManifestStoreImpl::Delete(const std::string& id) {
    try {
        const std::string root = filesystem_.GetApplicationDataPath(ResourceDomain::User);
        const std::string relative = file::Path::Append(folder_, GetFilename(id));
        return filesystem_.DeleteSharedFile(root, relative, false);
    } catch (...) {
        return false;
    }
}

void JsonTempFileManifestStoreImpl::ReadManifestPtree(std::stringstream& in,
                                                      boost::property_tree::ptree& out) {
    try {
        Json::ReadPtree(in, out);
    } catch (const std::exception&) {
        throw ManifestParseException();
    }
}

void JsonTempFileManifestStoreImpl::WriteManifestPtree(const boost::property_tree::ptree& in,
                                                       std::stringstream& out) {
    try {
        boost::property_tree::ptree copy = in;
        Json::WritePtree(out, copy);
    } catch (const std::exception&) {
        throw ManifestParseException();
    }
}

std::string JsonTempFileManifestStoreImpl::GetFilename(const std::string& id) const {
    return id + ".json";
}

}  // namespace qrn
