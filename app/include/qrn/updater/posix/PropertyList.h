#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qrn::updater::posix {

// The top-level dictionary of an XML property list (an application bundle's Info.plist).
// Getters never throw: a missing key or a value of another type gives the default.
class PropertyList {
public:
    using Array = std::vector<std::string>;  // the string elements of an array
    struct Other {};                         // a value of a type that is not read here
    using Value = std::variant<std::string, long long, bool, Array, Other>;

    PropertyList() = default;

    // Reads `path`; nullopt when the file is missing or is not a property list with a dictionary.
    static std::optional<PropertyList> Read(const std::string& path);
    static std::optional<PropertyList> Parse(const std::string& xml);

    std::string GetString(const std::string& key, const std::string& fallback) const;
    int GetInt(const std::string& key, int fallback) const;
    std::optional<Array> GetArray(const std::string& key) const;
    bool Contains(const std::string& key) const { return values_.count(key) != 0; }

private:
    std::map<std::string, Value> values_;
};

}  // namespace qrn::updater::posix
