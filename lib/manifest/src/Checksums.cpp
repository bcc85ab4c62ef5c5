/*
 * Computes CRC-32 values and SHA-256 digests for byte ranges, runs of zeros and chunked files, and
 * converts digests to and from hex. ChunkSummer feeds the same bytes to a whole-file digest and to
 * a per-chunk CRC and digest, closing a chunk whenever it fills. This works because finishing a
 * digest restarts it, so one object serves chunk after chunk. Add may be called repeatedly with
 * pieces of any size, then Take closes the last chunk.
 */
#include "qrn/manifest/Checksums.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <new>
#include <stdexcept>

#include <libdeflate.h>
#include <openssl/evp.h>

namespace qrn {

// Passing the previous result as `crc` continues a sum across blocks. The early return keeps that
// running value for an empty block with a null pointer, for which libdeflate would return its
// initial value 0.
std::uint32_t Crc32(const void* bytes, std::size_t count, std::uint32_t crc) {
    if (count == 0) return crc;
    return libdeflate_crc32(crc, bytes, count);
}

namespace {

constexpr std::size_t kZerosBlock = 64 * 1024;
const std::array<std::uint8_t, kZerosBlock> kZeros{};

// Feeds `count` zero bytes to `feed` in blocks.
template <class Feed>
void FeedZeros(std::uint64_t count, Feed&& feed) {
    for (std::uint64_t left = count; left > 0;) {
        // The minimum is taken in 64 bits before narrowing, so a huge count is not truncated.
        // 150000 zeros go out as 65536, 65536 and 18928.
        const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(left, kZerosBlock));
        feed(kZeros.data(), step);
        left -= step;
    }
}

}  // namespace

std::uint32_t Crc32OfZeros(std::uint64_t count) {
    // Chunks of a file share one size: the last answer is usually the next one.
    thread_local std::uint64_t lastCount = 0;
    // Starting at 0 for count 0 is already a correct entry, since the CRC-32 of no bytes is 0.
    // Being per thread, the pair needs no lock.
    thread_local std::uint32_t lastCrc = 0;
    if (count == lastCount) return lastCrc;
    std::uint32_t crc = 0;
    FeedZeros(count, [&](const void* bytes, std::size_t step) { crc = Crc32(bytes, step, crc); });
    lastCount = count;
    lastCrc = crc;
    return crc;
}

struct Sha256::Context {
    struct Free {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> context;

    void Start() {
        if (EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
            throw std::runtime_error("SHA-256 cannot start");
        }
    }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
    context_->context.reset(EVP_MD_CTX_new());
    if (!context_->context) throw std::bad_alloc();
    context_->Start();
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::Update(const void* bytes, std::size_t count) {
    if (count > 0) EVP_DigestUpdate(context_->context.get(), bytes, count);
}

Sha256Digest Sha256::Finish() {
    Sha256Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_->context.get(), digest.data(), &length);
    // Leaves the object ready for the next message; ChunkSummer relies on this between chunks.
    context_->Start();
    return digest;
}

Sha256Digest Sha256::Of(const void* bytes, std::size_t count) {
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes, count, digest.data(), &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    return digest;
}

Sha256Digest Sha256::OfZeros(std::uint64_t count) {
    // Optional because the digest of zero bytes is not all zeros, so an unfilled cache must differ
    // from an entry for count 0.
    thread_local std::optional<std::pair<std::uint64_t, Sha256Digest>> last;
    if (last && last->first == count) return last->second;
    Sha256 sum;
    FeedZeros(count, [&](const void* bytes, std::size_t step) { sum.Update(bytes, step); });
    last.emplace(count, sum.Finish());
    return last->second;
}

std::string DigestToHex(const Sha256Digest& digest) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(digest.size() * 2);
    for (const std::uint8_t byte : digest) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xF];
    }
    return text;
}

std::optional<Sha256Digest> DigestFromHex(std::string_view text) {
    Sha256Digest digest{};
    if (text.size() != digest.size() * 2) return std::nullopt;
    for (std::size_t i = 0; i < digest.size(); ++i) {
        const char* first = text.data() + 2 * i;
        const auto [end, error] = std::from_chars(first, first + 2, digest[i], 16);
        // from_chars stops quietly at a bad character: "7g" parses as 7 without an error, and only
        // the end position reveals it.
        if (error != std::errc() || end != first + 2) return std::nullopt;
    }
    return digest;
}

ChunkSummer::ChunkSummer(std::uint64_t chunkSize) : chunkSize_(chunkSize) {
    // With size 0 the loop in Add would take 0 bytes each round and never end.
    if (chunkSize == 0) throw std::invalid_argument("a chunk size of 0");
}

void ChunkSummer::Add(const void* bytes, std::size_t count) {
    const auto* data = static_cast<const std::uint8_t*>(bytes);
    file_.Update(data, count);
    sums_.size += count;
    while (count > 0) {
        // filled_ is below chunkSize_ here, so at least one byte is taken. With chunks of 4,
        // adding 10 bytes closes two chunks and leaves filled_ at 2.
        const auto take =
            static_cast<std::size_t>(std::min<std::uint64_t>(count, chunkSize_ - filled_));
        crc_ = Crc32(data, take, crc_);
        chunk_.Update(data, take);
        filled_ += take;
        data += take;
        count -= take;
        if (filled_ == chunkSize_) FinishChunk();
    }
}

void ChunkSummer::FinishChunk() {
    sums_.checksums.push_back(crc_);
    sums_.chunkDigests.push_back(chunk_.Finish());
    crc_ = 0;
    filled_ = 0;
}

ChunkSummer::Sums ChunkSummer::Take() {
    // Closes a short last chunk; input that ends on a chunk boundary, or no input, adds no empty
    // one.
    if (filled_ > 0) FinishChunk();
    sums_.digest = file_.Finish();
    return std::move(sums_);
}

}  // namespace qrn
