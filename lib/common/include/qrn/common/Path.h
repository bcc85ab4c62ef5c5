#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

namespace qrn::file {

// Combining and cleaning of file paths. All operations are pure and thread-safe.
class Path {
public:
    // Creates the path character conversion once; true unless that throws.
    static bool Initialize();

    static std::string ToString(const boost::filesystem::path& path);
    static std::string Absolute(const std::string& p);
    static std::string Sanitize(const std::string& p);
    // The last extension with its dot: ".gz" for "a.tar.gz", "" when none.
    static std::string Extension(const std::string& p);
    // `relative` (leading slashes stripped) made absolute against the absolute form of `base`.
    static std::string Join(const std::string& base, const std::string& relative);
    static std::string MakeRelative(const std::string& p);
    static std::string Append(const std::string& a, const std::string& b);
    static std::string Parent(const std::string& p);
    static std::string Leaf(const std::string& p);

private:
    static const bool initialized_;
};

}  // namespace qrn::file
