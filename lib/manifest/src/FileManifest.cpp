#include "qrn/manifest/FileManifest.h"

#include <limits>
#include <sstream>

#include "qrn/manifest/ManifestException.h"

#include "TreeReading.h"

namespace qrn {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Eight hexadecimal digits per chunk must still fit in a 64-bit length.
constexpr std::uint64_t kMaxChunks = std::uint64_t{1} << 61;
constexpr std::size_t kChecksumDigits = 8;

}  // namespace

std::uint64_t FileManifest::GetNumChunks(const std::uint64_t& chunkSize,
                                         const std::uint64_t& fileSize) {
    if (chunkSize == 0) return 0;
    if (fileSize > kMax - (chunkSize - 1)) throw ManifestOverflowException();
    const std::uint64_t chunks = (fileSize + chunkSize - 1) / chunkSize;
    if (chunks >= kMaxChunks) throw ManifestOverflowException();
    return chunks;
}

std::uint64_t FileManifest::GetLowerBound(std::uint64_t index, const std::uint64_t& chunkSize,
                                          const std::uint64_t& fileSize) {
    if (index >= GetNumChunks(chunkSize, fileSize)) return fileSize + 1;
    return index * chunkSize;
}

std::uint64_t FileManifest::GetUpperBound(std::uint64_t index, const std::uint64_t& chunkSize,
                                          const std::uint64_t& fileSize) {
    if (index >= GetNumChunks(chunkSize, fileSize)) return fileSize;
    // index + 1 <= chunks, and chunks * chunkSize < fileSize + chunkSize, so this cannot wrap.
    const std::uint64_t end = (index + 1) * chunkSize - 1;
    return std::min(end, fileSize - 1);
}

std::string FileManifest::ChecksumToHexString(std::uint32_t checksum) {
    std::ostringstream out;
    out << std::hex << checksum;
    return out.str();
}

std::uint32_t StandardFileManifest::ParseChecksum(const std::string& text) {
    std::istringstream in(text);
    std::uint32_t value = 0;
    in >> std::hex >> value;
    return value;
}

bool StandardFileManifest::IsContainedPath(const std::string& path) {
    const auto first = path.find_first_not_of('/');
    if (first == std::string::npos) return false;
    std::size_t begin = first;
    while (begin <= path.size()) {
        auto end = path.find('/', begin);
        if (end == std::string::npos) end = path.size();
        if (path.compare(begin, end - begin, "..") == 0) return false;
        begin = end + 1;
    }
    return true;
}

void StandardFileManifest::Read(const boost::property_tree::ptree& tree) {
    try {
        path_ = detail::RequiredText(tree, "path");
        const auto chunkSize = detail::ParseUnsigned(detail::RequiredText(tree, "chunksize"));
        const auto fileSize = detail::ParseUnsigned(detail::RequiredText(tree, "size"));
        if (!chunkSize || !fileSize) throw ManifestParseException();
        chunkSize_ = *chunkSize;
        fileSize_ = *fileSize;

        // Optional: unsigned documents still read; whether a signature is required is the
        // transfer's decision.
        edSignature_ = detail::OptionalText(tree, "edSignature", "");

        checksums_.clear();
        const std::uint64_t chunks = GetNumChunks(chunkSize_, fileSize_);
        const std::string& text = detail::RequiredText(tree, "checksums");
        // The text length bounds the reservation, so a huge declared size costs nothing here.
        if (text.size() / kChecksumDigits == chunks && text.size() % kChecksumDigits == 0) {
            checksums_.reserve(chunks);
            for (std::size_t at = 0; at < text.size(); at += kChecksumDigits) {
                checksums_.push_back(ParseChecksum(text.substr(at, kChecksumDigits)));
            }
        }
    } catch (const std::exception&) {
        throw ManifestParseException();
    }
    // A path that leaves the destination folder would let a document steer a write anywhere.
    if (path_.empty() || !IsContainedPath(path_) || chunkSize_ == 0 ||
        checksums_.size() != GetNumChunks(chunkSize_, fileSize_)) {
        throw ManifestParseException();
    }
}

}  // namespace qrn
