/*
 * Works out the data and desktop folders from XDG variables, and creates chains of folders open to
 * their owner alone. The lookups keep no state and read the environment anew on each call. The
 * per-user ones fall back on the home folder and return an empty string when none is known, a path
 * that MakePrivateFolders rejects by throwing.
 */
#include "qrn/common/StandardFolders.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qrn {
namespace {

std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

std::string HomePath() {
    std::string home = Environment("HOME");
    if (!home.empty()) return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* result = nullptr;
    // getpwuid_r also returns 0 when the user has no entry, leaving result null. The strings of
    // entry lie in buffer, so pw_dir is copied before buffer goes.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result &&
        result->pw_dir) {
        home = result->pw_dir;
    }
    return home;
}

// The value of one entry of user-dirs.dirs, with $HOME expanded; empty when absent.
std::string ReadUserDir(const std::string& file, const std::string& key, const std::string& home) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size() + 1, key + "=") != 0) continue;
        std::string value = line.substr(key.size() + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        if (value.compare(0, 5, "$HOME") == 0) value = home + value.substr(5);
        // A relative or empty value is passed over and the search goes on. With home "/home/u",
        // the value "$HOME/Desk" in quotes gives "/home/u/Desk".
        if (!value.empty() && value.front() == '/') return value;
    }
    return {};
}

}  // namespace

std::string GetApplicationDataPath(ResourceDomain domain) {
    if (domain == ResourceDomain::Local) {
        const std::string dirs = Environment("XDG_DATA_DIRS");
        const std::string first = dirs.substr(0, dirs.find(':'));
        return first.empty() ? "/usr/local/share" : first;
    }
    const std::string dataHome = Environment("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME counts as unset.
    if (!dataHome.empty() && dataHome.front() == '/') return dataHome;
    const std::string home = HomePath();
    return home.empty() ? std::string() : home + "/.local/share";
}

bool MakePrivateFolders(const std::string& path) {
    if (path.empty() || path.front() != '/') {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument), path);
    }
    bool made = false;
    // Each prefix ending at a separator, then the whole path.
    for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        const std::string prefix = path.substr(0, end);
        // Skips the root and repeated or trailing slashes: "/a//b" makes "/a", passes over "/a/",
        // then makes "/a//b".
        if (!prefix.empty() && prefix.back() != '/') {
            if (mkdir(prefix.c_str(), 0700) == 0) {
                made = true;
            } else if (errno != EEXIST) {
                throw std::system_error(errno, std::generic_category(), "cannot make " + prefix);
            }
        }
        if (end == std::string::npos) break;
    }
    return made;
}

std::string GetDesktopPath() {
    const std::string home = HomePath();
    if (home.empty()) return {};
    std::string configHome = Environment("XDG_CONFIG_HOME");
    if (configHome.empty()) configHome = home + "/.config";
    const std::string desktop =
        ReadUserDir(configHome + "/user-dirs.dirs", "XDG_DESKTOP_DIR", home);
    return desktop.empty() ? home + "/Desktop" : desktop;
}

}  // namespace qrn
