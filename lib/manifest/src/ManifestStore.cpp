#include "qrn/manifest/ManifestStore.h"

#include "qrn/common/Json.h"
#include "qrn/common/Path.h"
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
        return filesystem.OpenSharedFile(root, relative, type, false, 0,
                                         file::Filesystem::kWholeFile);
    } catch (const Misfit&) {
        throw ManifestLocatorException();
    } catch (const file::BadPathException&) {
        throw ManifestLocatorException();
    } catch (...) {
        throw ManifestStreamException();
    }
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
    const auto stored =
        OpenFile<file::InUseException>(filesystem_, relative, file::OpenType::CreateNew);
    if (!file::TextWriter::WriteStringToFile(*stored, in.str())) throw ManifestStreamException();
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
