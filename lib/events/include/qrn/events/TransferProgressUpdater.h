#pragma once

#include <cstdint>

namespace qrn {

// How works count bytes toward their transfer's progress. Implementations are lock-free and
// every operation is thread-safe.
class TransferProgressUpdater {
public:
    virtual ~TransferProgressUpdater() = default;

    virtual void AddProgress(const std::uint64_t& bytes) = 0;
    virtual void RemoveProgress(const std::uint64_t& bytes) = 0;
    virtual void AddVerified(const std::uint64_t& bytes) = 0;
    // Gives back bytes verified earlier whose file changed since.
    virtual void RemoveVerified(const std::uint64_t& bytes) = 0;
    virtual void AddTransferred(const std::uint64_t& bytes) = 0;
};

}  // namespace qrn
