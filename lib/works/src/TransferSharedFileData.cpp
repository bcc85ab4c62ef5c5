/*
 * Holds the path and size of one file, which the records of its chunks point to, and adds both to
 * their descriptions.
 */
#include "detail/TransferSharedFileData.h"

#include <boost/property_tree/ptree.hpp>

#include "qrn/file/SharedFile.h"

namespace qrn {

std::shared_ptr<TransferSharedFileData> TransferSharedFileData::Create(const std::string& path,
                                                                       std::uint64_t fileSize) {
    return std::make_shared<TransferSharedFileData>(path, fileSize);
}

TransferSharedFileData::TransferSharedFileData(std::string path, std::uint64_t fileSize)
    : path(std::move(path)), fileSize(fileSize) {}

void TransferSharedFileData::Describe(boost::property_tree::ptree& tree) const {
    tree.put("filePath", path);
    // Written as decimal text, like the bounds in the chunk's description.
    tree.put("fileSize", std::to_string(fileSize));
}

}  // namespace qrn
