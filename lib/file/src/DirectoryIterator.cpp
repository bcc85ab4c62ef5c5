/*
 * Walks a folder tree through Boost's recursive iterator; callers test End before using an entry.
 */
#include "qrn/file/DirectoryIterator.h"

#include "qrn/common/Path.h"
#include "qrn/file/Exception.h"

namespace qrn::file {

namespace fs = boost::filesystem;

// path_ is declared before iterator_, so it is already absolute when the folder is opened.
DirectoryIterator::DirectoryIterator(const std::string& path)
    : path_(Path::Absolute(path)), iterator_(path_) {}

DirectoryIterator& DirectoryIterator::operator++() {
    boost::system::error_code code;
    try {
        iterator_.increment(code);
    } catch (...) {
        throw InaccessibleException();
    }
    if (code) throw InaccessibleException();
    return *this;
}

std::string DirectoryIterator::operator*() const { return Path::ToString(iterator_->path()); }

// A default-constructed iterator marks the end, so end_ is never assigned.
bool DirectoryIterator::End() const { return iterator_ == end_; }

bool DirectoryIterator::IsDirectory() const {
    boost::system::error_code code;
    // With an error code, a failed status query yields false instead of throwing.
    return fs::is_directory(iterator_->status(code));
}

bool DirectoryIterator::IsRegularFile() const {
    boost::system::error_code code;
    return fs::is_regular_file(iterator_->status(code));
}

void DirectoryIterator::Skip() { iterator_.disable_recursion_pending(); }

}  // namespace qrn::file
