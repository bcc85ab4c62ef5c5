#include "qrn/manifest/FileManifest.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <sstream>
#include <string_view>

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

std::string StandardFileManifest::PathKey(const std::string& path) {
    std::string key;
    std::size_t begin = 0;
    while (begin <= path.size()) {
        auto end = path.find('/', begin);
        if (end == std::string::npos) end = path.size();
        const std::string_view element(path.data() + begin, end - begin);
        if (!element.empty() && element != ".") {
            if (!key.empty()) key += '/';
            key += element;
        }
        begin = end + 1;
    }
    return key;
}

namespace {

bool HasControlCharacter(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

bool IsHexadecimal(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

void CheckPath(const std::string& path) {
    if (path.empty()) throw ManifestParseException("a file has an empty path");
    const std::string quoted = detail::Quoted(path);
    // A newline in a name would let a listing or a log line be forged.
    if (HasControlCharacter(path)) {
        throw ManifestParseException("path " + quoted + " contains a control character");
    }
    // A path that leaves the destination folder would let a document steer a write anywhere.
    if (!StandardFileManifest::IsContainedPath(path)) {
        throw ManifestParseException("path " + quoted + " leaves the destination folder");
    }
    if (StandardFileManifest::PathKey(path).empty() || path.back() == '/') {
        throw ManifestParseException("path " + quoted + " names a folder, not a file");
    }
}

std::uint64_t ReadNumber(const boost::property_tree::ptree& tree, const std::string& name,
                         const std::string& label, const std::string& context) {
    const std::string& text = detail::RequiredText(tree, name, context);
    const auto value = detail::ParseUnsigned(text);
    if (!value) {
        throw ManifestParseException(label + " " + detail::Quoted(text) + " of " + context +
                                     " is not an unsigned number");
    }
    return *value;
}

}  // namespace

void StandardFileManifest::Read(const boost::property_tree::ptree& tree) {
    try {
        path_ = detail::RequiredText(tree, "path", "a file");
        CheckPath(path_);
        const std::string file = "file " + detail::Quoted(path_);
        chunkSize_ = ReadNumber(tree, "chunksize", "chunk size", file);
        fileSize_ = ReadNumber(tree, "size", "size", file);
        if (chunkSize_ == 0) throw ManifestParseException("chunk size 0 for " + file);
        if (chunkSize_ > kMaxChunkSize) {
            throw ManifestParseException("chunk size " + std::to_string(chunkSize_) + " for " +
                                         file + " is above the limit of " +
                                         std::to_string(kMaxChunkSize));
        }

        // Optional: unsigned documents still read; whether a signature is required is the
        // transfer's decision.
        edSignature_ = detail::OptionalText(tree, "edSignature", "");

        checksums_.clear();
        std::uint64_t chunks = 0;
        try {
            chunks = GetNumChunks(chunkSize_, fileSize_);
        } catch (const ManifestOverflowException&) {
            throw ManifestParseException("size " + std::to_string(fileSize_) + " of " + file +
                                         " is too large");
        }
        const std::string& text = detail::RequiredText(tree, "checksums", file);
        // The text length bounds the reservation, so a huge declared size costs nothing here.
        if (text.size() / kChecksumDigits != chunks || text.size() % kChecksumDigits != 0) {
            throw ManifestParseException(
                file + " has " + std::to_string(text.size()) + " checksum digits, not " +
                std::to_string(chunks * kChecksumDigits) + " (8 for each of its " +
                std::to_string(chunks) + " chunks)");
        }
        checksums_.reserve(chunks);
        for (std::size_t at = 0; at < text.size(); at += kChecksumDigits) {
            const std::string group = text.substr(at, kChecksumDigits);
            // Read leniently, a typo would become checksum 0 and fail only after the download.
            if (!IsHexadecimal(group)) {
                throw ManifestParseException(
                    "checksum " + std::to_string(at / kChecksumDigits + 1) + " of " + file +
                    " is not hexadecimal: " + detail::Quoted(group));
            }
            checksums_.push_back(ParseChecksum(group));
        }
    } catch (const ManifestParseException&) {
        throw;
    } catch (const std::exception&) {
        throw ManifestParseException();
    }
}

}  // namespace qrn
