#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "qrn/work/WorkDescriptor.h"

namespace qrn {

namespace file {
class SharedFile;
}  // namespace file

// What the works of one file share. Not synchronised: the works of a file run one after the
// other, and its chunk works only read `file` while the open file is set.
class TransferSharedFileData : public WorkDescriptor {
public:
    static std::shared_ptr<TransferSharedFileData> Create(const std::string& path,
                                                          std::uint64_t fileSize);
    TransferSharedFileData(std::string path, std::uint64_t fileSize);
    TransferSharedFileData(const TransferSharedFileData&) = delete;
    TransferSharedFileData& operator=(const TransferSharedFileData&) = delete;

    // "filePath" and "fileSize".
    void Describe(boost::property_tree::ptree& tree) const override;

    // The open file, set by the opening work and cleared by the closing work and by resets.
    std::shared_ptr<file::SharedFile> file;
    // Whether the opening work found the file empty and allocated it: until a chunk writes,
    // its bytes are known to be zeros.
    bool allocatedEmpty = false;
    // Relative to the destination folder.
    const std::string path;
    const std::uint64_t fileSize;
};

}  // namespace qrn
