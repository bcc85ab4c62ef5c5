#include "qrn/file/Volume.h"

namespace qrn::file {

FilesystemType Volume::GetFilesystemType(const std::string& name) const {
    if (name == "ntfs") return FilesystemType::Ntfs;
    if (name == "msdos") return FilesystemType::Fat;
    if (name == "exfat") return FilesystemType::ExFat;
    if (name == "hfs" || name == "hpfs") return FilesystemType::Hfs;
    return FilesystemType::Other;
}

// Chunks beyond the end of a file are written in order rather than leaving holes.
bool Volume::SupportsSparseFiles() const { return false; }

}  // namespace qrn::file
