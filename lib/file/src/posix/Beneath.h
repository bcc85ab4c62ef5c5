#pragma once

#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "posix/Descriptor.h"

namespace qrn::file::posix {

// Opening, making and deleting below a destination folder so that nothing already on disk can
// redirect the operation elsewhere: no symbolic link is followed below the folder, at the file
// or at any folder on the way, and no path leaves it. The folder itself is the caller's choice
// and may be reached through links. Relative paths come from downloaded manifests.
//
// Every function throws the file exception family: SymbolicLinkException for a link in the
// way, BadPathException for a path that leaves the folder or runs through a file, and the
// errno translation otherwise, each with a message that names the path. Thread-safe.

// Whether opening tries openat2 first (true unless the kernel lacked it). Tests turn it off to
// run the folder-by-folder walk that older kernels get.
void UseOpenat2(bool use);

// The elements of `relative` without "" and "." ("./a//b" gives a, b); BadPathException for a
// ".." element or no element at all.
std::vector<std::string> RelativeElements(const std::string& relative);

// The folder `root`, opened for use as the base of the calls below. NotFoundException when it
// does not exist.
Descriptor OpenFolder(const std::string& root);

// Keeps the folder `root` open, once it is first asked for, as long as the hold lives; holds of
// the same path share one descriptor.
class FolderHold;
std::shared_ptr<FolderHold> HoldFolder(const std::string& root);

// The descriptor of the held folder `root` (opened now if this is the first ask: throws as
// OpenFolder), or null when no hold of that path lives. Its gate is passed by the files
// created below it.
std::shared_ptr<const GatedDescriptor> HeldFolder(const std::string& root);

// Opens the file `elements` below `folder` with `flags` (O_CLOEXEC and no-follow added).
// `root` only names the folder in messages. With `makeFolders`, missing folders on the way are
// made when the file is created.
Descriptor OpenBeneath(const Descriptor& folder, const std::string& root,
                       const std::vector<std::string>& elements, int flags, mode_t mode,
                       bool makeFolders);

// The folders on the way to `elements`, opened one by one: entry k is the folder that holds
// element k (entry 0 a duplicate of `folder`). Stops early, with fewer entries, at a missing
// folder.
std::vector<Descriptor> OpenFoldersBeneath(const Descriptor& folder, const std::string& root,
                                           const std::vector<std::string>& elements);

// Deletes the regular file `elements` below `folder`; false when it does not exist. A link at
// its place is not deleted: SymbolicLinkException. With `pruneFolders`, the folders it leaves
// empty go too (never `folder` itself).
bool DeleteBeneath(const Descriptor& folder, const std::string& root,
                   const std::vector<std::string>& elements, bool pruneFolders);

}  // namespace qrn::file::posix
