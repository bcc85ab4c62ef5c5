#pragma once

#include <string>

#include <boost/filesystem/operations.hpp>

namespace qrn::file {

// Recursive walk over everything below a folder. One object serves one thread.
class DirectoryIterator {
public:
    // Translated file exceptions when the folder cannot be opened.
    explicit DirectoryIterator(const std::string& path);

    // Advances, descending into the current folder unless Skip was called;
    // InaccessibleException on any error.
    DirectoryIterator& operator++();
    // Absolute path of the current entry.
    std::string operator*() const;
    bool End() const;
    bool IsDirectory() const;
    bool IsRegularFile() const;
    // Do not descend into the current folder on the next advance.
    void Skip();

private:
    std::string path_;
    boost::filesystem::recursive_directory_iterator iterator_;
    boost::filesystem::recursive_directory_iterator end_;
};

}  // namespace qrn::file
