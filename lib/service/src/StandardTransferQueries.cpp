// The destination and node queries of a transfer: they read the package, the file system and
// the node statistics without changing the state.
#include <set>
#include <sstream>

#include <boost/filesystem/path.hpp>
#include <boost/property_tree/ptree.hpp>

#include "qrn/common/Json.h"
#include "qrn/common/Path.h"
#include "qrn/events/StandardTransferData.h"
#include "qrn/events/TransferEvents.h"
#include "qrn/file/Filesystem.h"
#include "qrn/manifest/FileManifest.h"
#include "qrn/manifest/NodeListManifest.h"
#include "qrn/manifest/PackageManifest.h"
#include "qrn/optimizer/TransferOptimizer.h"
#include "qrn/service/StandardTransfer.h"

#include "StandardTransferWorkInterface.h"

namespace qrn {

namespace {

// Both sides of a comparison of paths in one spelling.
std::string Normal(const std::string& path) {
    // Only the text is cleaned, links are not resolved: /games/./x/../a.pak becomes /games/a.pak.
    // Without this, two spellings of one file would count as different in the set of IsSuperset.
    return boost::filesystem::path(file::Path::Absolute(path)).lexically_normal().string();
}

// States in which the folder queries give an answer. In the others, Transferring among them,
// IsSubset and IsSuperset return false without tracking an event.
bool IsQueryableState(TransferState state) {
    return state == TransferState::Initialized || state == TransferState::Completed ||
           state == TransferState::Canceled;
}

}  // namespace

// Compares the package size with the free space plus what already lies in the folder under the
// package's paths. Other files there do not count. A transfer that is not Initialized gets false,
// without an event.
bool StandardTransfer::CanTransferTo(const std::string& destPath) const {
    Lock lock(mutex);
    if (State() != TransferState::Initialized || !data->package) {
        return false;
    }
    const file::Filesystem& filesystem = data->behavior.filesystem;
    std::uint64_t available = 0;
    try {
        available = filesystem.GetAvailableSpace(destPath);
    } catch (...) {
        available = 0;  // a folder whose space cannot be read takes nothing
    }
    std::uint64_t existing = 0;
    for (const auto& packageFile : data->package->Files()) {
        existing += filesystem.GetFileSizeNoThrow(file::Path::Join(destPath, packageFile->Path()));
    }
    const std::uint64_t total = GetStatus(lock).totalBytes;
    // A partial download already in the folder counts toward the space.
    const bool fits = available >= total || existing >= total - available;
    CanTransferToEvent event(lock, workInterface, fits, destPath, existing, available, total);
    lock.unlock();
    event.Track();
    return fits;
}

// Copies the package's files one by one with the mutex held throughout, so other operations wait
// until it is done. An exception from a copy reaches the caller, and files copied before it stay.
bool StandardTransfer::CopyFromSource(const std::string& sourcePath,
                                      const std::string& destPath) const {
    Lock lock(mutex);
    if (State() != TransferState::Initialized || !data->package) {
        return false;
    }
    const file::Filesystem& filesystem = data->behavior.filesystem;
    // Package paths come from the manifest, and either folder may hold planted links: each
    // file is copied without following a link below either folder.
    for (const auto& packageFile : data->package->Files()) {
        filesystem.CopyFileBeneath(sourcePath, destPath, packageFile->Path(), true);
    }
    return true;
}

// Checks that the package's files are all present under the path and stops at the first that is
// not. Extra files do not matter; IsSuperset looks at those. With checkSize the sizes must match
// too, but contents are not compared.
bool StandardTransfer::IsSubset(const std::string& path, bool checkSize) const {
    Lock lock(mutex);
    if (!IsQueryableState(State()) || !data->package) {
        return false;
    }
    const file::Filesystem& filesystem = data->behavior.filesystem;
    for (const auto& packageFile : data->package->Files()) {
        const std::string full = file::Path::Join(path, packageFile->Path());
        if (!filesystem.Exists(full)) {
            IsSubsetEvent event(lock, workInterface, path, checkSize, full);
            lock.unlock();
            event.Track();
            return false;
        }
        if (checkSize) {
            const std::uint64_t size = filesystem.GetFileSizeNoThrow(full);
            if (size != packageFile->FileSize()) {
                // This event carries the size found, where the one for a missing file carries only
                // its path.
                IsSubsetEvent event(lock, workInterface, path, full, size);
                lock.unlock();
                event.Track();
                return false;
            }
        }
    }
    IsSubsetEvent event(lock, workInterface, path, checkSize);
    lock.unlock();
    event.Track();
    return true;
}

// Walks the folder and looks for something that is not part of the package. With a package of only
// a.pak, a folder holding a.pak and notes.txt fails on notes.txt. A package file missing from the
// folder does not matter here.
bool StandardTransfer::IsSuperset(const std::string& path, bool skipHidden) const {
    Lock lock(mutex);
    if (!IsQueryableState(State()) || !data->package) {
        return false;
    }
    const file::Filesystem& filesystem = data->behavior.filesystem;
    std::set<std::string> expected;
    for (const auto& packageFile : data->package->Files()) {
        expected.insert(Normal(file::Path::Join(path, packageFile->Path())));
    }
    std::string failure;
    try {
        for (auto it = filesystem.Iterator(path); !it.End(); ++it) {
            const std::string entry = *it;
            if (skipHidden && filesystem.IsHidden(entry)) {
                it.Skip();
                continue;
            }
            if (it.IsRegularFile()) {
                if (expected.count(Normal(entry)) == 0) {
                    failure = entry;
                    break;
                }
            } else if (it.IsDirectory()) {
                // An empty folder fails the check because the package names files only, so none of
                // its entries accounts for such a folder.
                if (filesystem.IsEmpty(entry, skipHidden)) {
                    failure = entry;
                    break;
                }
            } else {
                // Neither a regular file nor a folder, so no package file can match it.
                failure = entry;
                break;
            }
        }
    } catch (const std::exception& e) {
        // The text of the exception takes the place of the offending entry in the event.
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    // One string serves as both result and detail: it stays empty until something is found, and
    // then goes into the event.
    const bool superset = failure.empty();
    std::unique_ptr<IsSupersetEvent> event =
        superset
            ? std::make_unique<IsSupersetEvent>(lock, workInterface, path, skipHidden)
            : std::make_unique<IsSupersetEvent>(lock, workInterface, path, skipHidden, failure);
    lock.unlock();
    event->Track();
    return superset;
}

std::string StandardTransfer::GetNodeStatistics() const {
    std::shared_ptr<NodeListManifest> nodes;
    TransferOptimizer* optimizer = nullptr;
    {
        // The lock covers only the copying of the pointers. The shared pointer keeps the list
        // alive while the text is built, even if Suspend replaces the data meanwhile.
        Lock lock(mutex);
        nodes = data->nodes;
        optimizer = &data->behavior.optimizer;
    }
    if (!nodes || nodes->Nodes().empty()) {
        return "[]";
    }
    // One compact object per node, joined into an array by hand: the tree writer would make
    // an object of a root whose children have empty keys.
    std::string text = "[";
    for (const auto& node : nodes->Nodes()) {
        std::shared_ptr<NodeManifest> wrapped = node->WrapStats(optimizer->GetStats(node));
        boost::property_tree::ptree element;
        wrapped->Write(element);
        std::stringstream out;
        Json::WritePtree(out, element);
        std::string object = out.str();
        // Line ends after the object are cut so that the comma follows its closing brace directly.
        while (!object.empty() && (object.back() == '\n' || object.back() == '\r')) {
            object.pop_back();
        }
        // A length of 1 means that only the opening bracket is there, so the first object gets no
        // comma. Two nodes give [{...},{...}].
        if (text.size() > 1) {
            text += ",";
        }
        text += object;
    }
    return text + "]";
}

}  // namespace qrn
