/*
 * Reads one file entry of a package manifest from a property tree and does the arithmetic that
 * splits a file into chunks. Read takes the path first, since later messages name it, then the
 * sizes, then one checksum per chunk, and leaves the optional SHA-256 digests to ReadDigests. The
 * chunk count from GetNumChunks ties these together: the digit texts must match it exactly before
 * anything is reserved. Bad input ends in a ManifestParseException, with the fields read so far
 * left in place.
 */
#include "qrn/manifest/FileManifest.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <optional>
#include <sstream>
#include <string_view>
#include <tuple>

#include "qrn/manifest/ManifestException.h"

#include "TreeReading.h"

namespace qrn {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Eight hexadecimal digits per chunk must still fit in a 64-bit length.
constexpr std::uint64_t kMaxChunks = std::uint64_t{1} << 61;
constexpr std::size_t kChecksumDigits = 8;

}  // namespace

// Rounds up, so a partial last chunk counts: 10 bytes in chunks of 4 give (10 + 3) / 4 = 3. An
// empty file has 0 chunks, and so has a chunk size of 0, which would otherwise divide by zero.
std::uint64_t FileManifest::GetNumChunks(const std::uint64_t& chunkSize,
                                         const std::uint64_t& fileSize) {
    if (chunkSize == 0) return 0;
    // Tests the sum before it is formed; a wrapped fileSize + chunkSize - 1 would yield a small,
    // plausible count.
    if (fileSize > kMax - (chunkSize - 1)) throw ManifestOverflowException();
    const std::uint64_t chunks = (fileSize + chunkSize - 1) / chunkSize;
    if (chunks >= kMaxChunks) throw ManifestOverflowException();
    return chunks;
}

std::uint64_t FileManifest::GetLowerBound(std::uint64_t index, const std::uint64_t& chunkSize,
                                          const std::uint64_t& fileSize) {
    // Past the last chunk the lower bound lies one above the upper bound, which makes the range
    // empty: 11 and 10 for a file of 10 bytes.
    if (index >= GetNumChunks(chunkSize, fileSize)) return fileSize + 1;
    return index * chunkSize;
}

// Bounds are inclusive. For 10 bytes in chunks of 4 they are 0-3, 4-7 and 8-9: the last chunk
// would end at 11 and is cut to fileSize - 1.
std::uint64_t FileManifest::GetUpperBound(std::uint64_t index, const std::uint64_t& chunkSize,
                                          const std::uint64_t& fileSize) {
    if (index >= GetNumChunks(chunkSize, fileSize)) return fileSize;
    // index + 1 <= chunks, and chunks * chunkSize < fileSize + chunkSize, so this cannot wrap.
    const std::uint64_t end = (index + 1) * chunkSize - 1;
    return std::min(end, fileSize - 1);
}

// Writes no leading zeros: 0x1a becomes 1a, not the eight digits that Read expects for each
// checksum.
std::string FileManifest::ChecksumToHexString(std::uint32_t checksum) {
    std::ostringstream out;
    out << std::hex << checksum;
    return out.str();
}

// Lenient, unlike ReadChecksumDigits: parsing stops at the first character that cannot belong to
// the number, so 12zz gives 0x12, and text that does not start with a number gives 0.
std::uint32_t StandardFileManifest::ParseChecksum(const std::string& text) {
    std::istringstream in(text);
    std::uint32_t value = 0;
    in >> std::hex >> value;
    return value;
}

// Compares whole elements between slashes, so a..b passes and a/../b does not, even though the
// latter would resolve to a place inside. Leading slashes are skipped: /a counts as contained, a
// path of slashes alone does not.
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

// Drops empty and . elements so that different spellings of a path share one key: /a//./b/ becomes
// a/b.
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
        // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20,
        // refusing UTF-8 names.
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

void CheckPath(const std::string& path) {
    if (path.empty()) throw ManifestParseException("a file has an empty path");
    const auto refuse = [&](const char* why) {
        return ManifestParseException("path " + detail::Quoted(path) + why);
    };
    // A newline in a name would let a listing or a log line be forged.
    if (HasControlCharacter(path)) throw refuse(" contains a control character");
    // A path that leaves the destination folder would let a document steer a write anywhere.
    if (!StandardFileManifest::IsContainedPath(path)) {
        throw refuse(" leaves the destination folder");
    }
    // PathKey drops a final slash, so a/ needs the second test; the first catches paths such as .
    // that have no named element.
    if (StandardFileManifest::PathKey(path).empty() || path.back() == '/') {
        throw refuse(" names a folder, not a file");
    }
}

// The name of the file `path` in messages; only built for one.
std::string FileContext(const std::string& path) { return "file " + detail::Quoted(path); }

std::uint64_t ReadNumber(const boost::property_tree::ptree& tree, const std::string& name,
                         const std::string& label, const std::string& path) {
    const auto* child = detail::FindChild(tree, name);
    // Looked up again only to be refused, with the message every missing element gets.
    const std::string& text =
        child != nullptr ? child->data() : detail::RequiredText(tree, name, FileContext(path));
    const auto value = detail::ParseUnsigned(text);
    if (!value) {
        throw ManifestParseException(label + " " + detail::Quoted(text) + " of " +
                                     FileContext(path) + " is not an unsigned number");
    }
    return *value;
}

// The value of eight hexadecimal digits, or nothing when any of them is not one.
std::optional<std::uint32_t> ReadChecksumDigits(std::string_view digits) {
    std::uint32_t value = 0;
    const char* end = digits.data() + digits.size();
    const auto [ptr, ec] = std::from_chars(digits.data(), end, value, 16);
    // from_chars stops quietly at a bad digit, so 12zz would pass as 0x12 unless ptr must also
    // have reached the end.
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

}  // namespace

void StandardFileManifest::ReadDigests(const boost::property_tree::ptree& tree,
                                       std::uint64_t chunks) {
    // Optional, for the documents written before digests: whether they are required is the
    // transfer's decision.
    const auto* whole = detail::FindChild(tree, "sha256");
    const auto* pieces = detail::FindChild(tree, "chunkSha256");
    // Cleared before the early return, so reading a second document into the same object cannot
    // keep the digests of the first.
    chunkDigests_.clear();
    digest_.reset();
    if (whole == nullptr && pieces == nullptr) return;
    if (whole == nullptr || pieces == nullptr) {
        throw ManifestParseException(
            FileContext(path_) + " has " +
            (whole ? "<sha256> without <chunkSha256>" : "<chunkSha256> without <sha256>"));
    }
    digest_ = DigestFromHex(whole->data());
    if (!digest_) {
        throw ManifestParseException("<sha256> of " + FileContext(path_) +
                                     " is not 64 hexadecimal digits");
    }
    constexpr std::size_t kDigits = 2 * std::tuple_size_v<Sha256Digest>;
    const std::string& text = pieces->data();
    // Dividing avoids a product that could overflow. Three chunks need 192 digits; an empty file
    // needs an empty text here, next to its whole-file digest.
    if (text.size() % kDigits != 0 || text.size() / kDigits != chunks) {
        throw ManifestParseException(FileContext(path_) + " has " + std::to_string(text.size()) +
                                     " chunk digest digits, not " +
                                     std::to_string(chunks * kDigits) + " (64 for each of its " +
                                     std::to_string(chunks) + " chunks)");
    }
    chunkDigests_.reserve(chunks);
    for (std::size_t at = 0; at < text.size(); at += kDigits) {
        const auto digest = DigestFromHex(std::string_view(text).substr(at, kDigits));
        if (!digest) {
            throw ManifestParseException("chunk digest " + std::to_string(at / kDigits + 1) +
                                         " of " + FileContext(path_) + " is not hexadecimal");
        }
        chunkDigests_.push_back(*digest);
    }
}

void StandardFileManifest::Read(const boost::property_tree::ptree& tree) {
    try {
        path_ = detail::RequiredText(tree, "path", "a file");
        CheckPath(path_);
        chunkSize_ = ReadNumber(tree, "chunksize", "chunk size", path_);
        fileSize_ = ReadNumber(tree, "size", "size", path_);
        // Must come before GetNumChunks, which answers 0 for a zero chunk size: an entry with no
        // checksum digits would then pass for a file of any size.
        if (chunkSize_ == 0) throw ManifestParseException("chunk size 0 for " + FileContext(path_));
        if (chunkSize_ > kMaxChunkSize) {
            throw ManifestParseException("chunk size " + std::to_string(chunkSize_) + " for " +
                                         FileContext(path_) + " is above the limit of " +
                                         std::to_string(kMaxChunkSize));
        }

        checksums_.clear();
        std::uint64_t chunks = 0;
        // The overflow is turned into a parse error that names the file and its size, as the
        // handlers at the end would supply neither.
        try {
            chunks = GetNumChunks(chunkSize_, fileSize_);
        } catch (const ManifestOverflowException&) {
            throw ManifestParseException("size " + std::to_string(fileSize_) + " of " +
                                         FileContext(path_) + " is too large");
        }
        const auto* checksums = detail::FindChild(tree, "checksums");
        const std::string& text = checksums != nullptr
                                      ? checksums->data()
                                      : detail::RequiredText(tree, "checksums", FileContext(path_));
        // The text length bounds the reservation, so a huge declared size costs nothing here.
        if (text.size() / kChecksumDigits != chunks || text.size() % kChecksumDigits != 0) {
            throw ManifestParseException(
                FileContext(path_) + " has " + std::to_string(text.size()) +
                " checksum digits, not " + std::to_string(chunks * kChecksumDigits) +
                " (8 for each of its " + std::to_string(chunks) + " chunks)");
        }
        checksums_.reserve(chunks);
        for (std::size_t at = 0; at < text.size(); at += kChecksumDigits) {
            const std::string_view group = std::string_view(text).substr(at, kChecksumDigits);
            const auto checksum = ReadChecksumDigits(group);
            // Read leniently, a typo would become checksum 0 and fail only after the download.
            if (!checksum) {
                throw ManifestParseException(
                    "checksum " + std::to_string(at / kChecksumDigits + 1) + " of " +
                    FileContext(path_) +
                    " is not hexadecimal: " + detail::Quoted(std::string(group)));
            }
            checksums_.push_back(*checksum);
        }
        ReadDigests(tree, chunks);
    } catch (const ManifestParseException&) {
        // Keeps the specific message; other standard exceptions, a failed allocation included, are
        // replaced by a default ManifestParseException.
        throw;
    } catch (const std::exception&) {
        throw ManifestParseException();
    }
}

}  // namespace qrn
