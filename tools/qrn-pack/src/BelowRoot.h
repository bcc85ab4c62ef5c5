#pragma once

#include <string>

#include "FileIo.h"

namespace qrn::publish::io {

// Writing into the document root without following a symbolic link below it: a link planted
// at manifests/K, nodes or a package folder would otherwise carry the writes elsewhere. The
// root itself is the publisher's choice and may be reached through links. Every function
// throws PublishException, naming the link it refuses.

// The folder `relative` ("a/b") below `root`, each part opened without following a link and,
// with `make`, made when missing (the root too). Without `make` a missing part, or root, gives
// an invalid descriptor.
UniqueFd OpenFolderBelow(const std::string& root, const std::string& relative, bool make);

// Writes `content` to `name` in the folder `folder` (named `folderPath` in messages) through a
// temporary file of its own, then renames it over whatever is there, a link included.
void WriteFileIn(int folder, const std::string& folderPath, const std::string& name,
                 const std::string& content, unsigned mode);

// Removes the file `name` in `folder`, if any; a link is removed, never followed.
void RemoveFileIn(int folder, const std::string& name);

}  // namespace qrn::publish::io
