/*
 * Gives a test its own directory below the system's temporary path, with helpers to write and read
 * files in it, and removes the whole tree on destruction.
 */
#include "qrn/testing/TempDir.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <boost/filesystem.hpp>

namespace qrn::testing {

namespace fs = boost::filesystem;

TempDir::TempDir() {
    const fs::path path = fs::temp_directory_path() / fs::unique_path("qrn-test-%%%%-%%%%-%%%%");
    fs::create_directories(path);
    // canonical needs an existing path, so the folder is created first.
    path_ = fs::canonical(path).string();
}

TempDir::~TempDir() {
    boost::system::error_code ignored;
    // Tests may leave read-only folders behind; make them writable so removal succeeds.
    for (fs::recursive_directory_iterator it(path_, ignored), end; it != end;
         it.increment(ignored)) {
        // symlink_status does not follow links, so a linked folder outside the tree keeps its
        // permissions.
        if (fs::is_directory(it->symlink_status(ignored))) {
            // Done before the iterator steps into the folder, which it could not list without read
            // permission.
            fs::permissions(it->path(), fs::owner_all | fs::add_perms, ignored);
        }
    }
    fs::remove_all(path_, ignored);
}

std::string TempDir::operator/(const std::string& relative) const { return path_ + "/" + relative; }

std::string TempDir::Write(const std::string& relative, const std::string& content) const {
    const fs::path path = fs::path(path_) / relative;
    fs::create_directories(path.parent_path());
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path.string());
    return path.string();
}

std::string TempDir::Read(const std::string& relative) const {
    std::ifstream in((fs::path(path_) / relative).string(), std::ios::binary);
    std::stringstream buffer;
    // A missing file reads as an empty string, not as an error.
    buffer << in.rdbuf();
    return buffer.str();
}

}  // namespace qrn::testing
