#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace qrn::publish::io {

// Owns one file descriptor. Move-only.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int Get() const { return fd_; }
    int Release() noexcept;
    // Closes now so that a failing close is reported; throws PublishException.
    void Close(const std::string& path);

private:
    int fd_ = -1;
};

// Reads `source` to its end in large blocks, handing each block to `sink`, and returns the
// number of bytes read. Throws PublishException.
std::uint64_t ReadBlocks(const std::string& source,
                         const std::function<void(const unsigned char*, std::size_t)>& sink);
// Writes every byte or throws PublishException.
void WriteAll(int fd, const unsigned char* data, std::size_t size, const std::string& path);
// Writes `content` to a temporary file beside `path` (a new name of its own, never a link that
// was there) and renames it over `path`.
void WriteFileAtomically(const std::string& path, const std::string& content, unsigned mode);
// The whole file; throws PublishException.
std::string ReadFile(const std::string& path);

}  // namespace qrn::publish::io
