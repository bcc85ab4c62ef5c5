#pragma once

// What the fuzz targets share: a check that stops the run, the input as text, and a private
// folder for the targets that read their input from a file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include <boost/filesystem.hpp>

namespace qrn::fuzz {

// A broken promise of a reader is a finding, as a crash is.
inline void Check(bool condition) {
    if (!condition) __builtin_trap();
}

inline std::string Text(const std::uint8_t* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

// The part of `text` before the first `separator`, and the rest after it (empty without one).
inline std::pair<std::string, std::string> SplitAt(const std::string& text, char separator) {
    const auto at = text.find(separator);
    if (at == std::string::npos) return {text, {}};
    return {text.substr(0, at), text.substr(at + 1)};
}

// A folder of this process, made on first use and removed when the process ends. In memory
// where the system has such a folder: the stored records are synced at every write.
inline const std::string& ScratchFolder() {
    // Never destroyed: the handler that removes the folder runs after static destructors.
    static const std::string& folder = *new std::string([] {
        boost::system::error_code error;
        const boost::filesystem::path base = boost::filesystem::is_directory("/dev/shm", error)
                                                 ? boost::filesystem::path("/dev/shm")
                                                 : boost::filesystem::temp_directory_path();
        std::string pattern = (base / "qrn-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        std::atexit([] {
            boost::system::error_code ignored;
            boost::filesystem::remove_all(ScratchFolder(), ignored);
        });
        return pattern;
    }());
    return folder;
}

}  // namespace qrn::fuzz
