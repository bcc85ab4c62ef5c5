#pragma once

#include <optional>
#include <string>

#include "qrn/updater/posix/PropertyList.h"

namespace qrn::updater::posix {

// An application bundle: a folder "<Name>.app" with Contents/MacOS/<executable>,
// Contents/Info.plist and Contents/Resources.
class Bundle {
public:
    // The bundle that holds the running executable, if it sits in one.
    static std::optional<Bundle> Main();
    // The bundle that holds `executable` (…/X.app/Contents/MacOS/exe), if any.
    static std::optional<Bundle> FromExecutable(const std::string& executable);
    // The bundle folder `path` ("…/X.app"), when it has a Contents folder.
    static std::optional<Bundle> Open(const std::string& path);

    const std::string& Path() const { return path_; }
    std::string InfoPlistPath() const { return path_ + "/Contents/Info.plist"; }
    std::string ResourcesPath() const { return path_ + "/Contents/Resources"; }
    // The information dictionary; nullopt when missing or unreadable.
    std::optional<PropertyList> Info() const { return PropertyList::Read(InfoPlistPath()); }
    // Contents/MacOS/<CFBundleExecutable>; empty when the name is missing or not a plain name.
    std::string ExecutablePath() const;

private:
    explicit Bundle(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

}  // namespace qrn::updater::posix
