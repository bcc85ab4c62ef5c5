#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include <boost/system/error_code.hpp>

#include "qrn/common/StandardFolders.h"
#include "qrn/file/DirectoryIterator.h"

namespace qrn::file {

class OperationContext;
class SharedFile;
class Volume;

enum class OpenType {
    OpenOrCreate = 0,  // read-write, created with its missing parent folders when missing
    CreateNew = 1,     // created with its missing parent folders; InUseException if it exists
    OpenExisting = 2,  // read-write; NotFoundException if missing
};

// Every path, folder, size and volume query of the library. Failures are thrown as the file
// exception family (Exception.h) or std::bad_alloc. All operations are thread-safe; a lock
// argument of true serialises the operation with the IO of files opened with lock true.
class Filesystem {
public:
    static constexpr std::uint64_t kWholeFile = std::numeric_limits<std::uint64_t>::max();

    Filesystem();
    virtual ~Filesystem();
    Filesystem(const Filesystem&) = delete;
    Filesystem& operator=(const Filesystem&) = delete;

    // Opens Join(root, relative) restricted to [lower, upper]; with lock the file shares the
    // file system's OperationContext. The relative path must not contain "..".
    virtual std::shared_ptr<SharedFile> OpenSharedFile(const std::string& root,
                                                       const std::string& relative, OpenType type,
                                                       bool lock, std::uint64_t lower = 0,
                                                       std::uint64_t upper = kWholeFile) const = 0;
    // OpenSharedFile without the lock, for a file only its user may read (logs, transfer
    // records): a file it creates has no permission for the group or others. The default
    // opens as OpenSharedFile does.
    virtual std::shared_ptr<SharedFile> OpenPrivateFile(const std::string& root,
                                                        const std::string& relative,
                                                        OpenType type) const {
        return OpenSharedFile(root, relative, type, false);
    }
    // While the returned hold lives, files below `root` are opened from the folder as it was
    // found the first time one was: one open of the folder for all of them, and a folder moved
    // or replaced meanwhile keeps receiving them. Every check below the folder stays.
    std::shared_ptr<void> HoldFolder(const std::string& root) const;
    // Takes the folder `root` for one writer until the returned hold goes, among every
    // process and every hold of this one: InUseException, naming the folder, while another
    // hold lives. The lock is on the folder itself, so nothing is left behind when a process
    // ends however it ends. A folder that cannot be opened, or a file system without locks,
    // gives an empty hold: the writes then fail, or go, as they would.
    std::shared_ptr<void> LockFolder(const std::string& root) const;
    // Deletes the file, then its parent folders below root as long as they have become empty.
    // Returns whether the file was deleted. No symbolic link below root is followed, and a link
    // at the file's place is left (SymbolicLinkException).
    virtual bool DeleteSharedFile(const std::string& root, const std::string& relative,
                                  bool lock) const;
    // Copies the regular file `relative` below `sourceRoot` to the same place below `destRoot`,
    // making missing folders there; false when the source is missing or something is at the
    // destination already. Neither side follows a symbolic link below its folder
    // (SymbolicLinkException), and a source that is no regular file (a pipe, a device, a
    // folder) is refused unread (BadPathException). With lock the copy holds the file system's
    // OperationContext.
    virtual bool CopyFileBeneath(const std::string& sourceRoot, const std::string& destRoot,
                                 const std::string& relative, bool lock) const;
    // Renames Join(root, from) to Join(root, to) in one step, never replacing: InUseException
    // when `to` exists. Both relative paths must not contain "..". Synced to the device.
    virtual void RenameNoReplace(const std::string& root, const std::string& from,
                                 const std::string& to) const = 0;
    virtual std::shared_ptr<Volume> GetVolume(const std::string& path) const = 0;
    // False also when the status cannot be read; never throws a file exception.
    virtual bool Exists(const std::string& path) const;
    virtual bool ExistsNoThrow(const std::string& path) const;
    virtual std::string GetCanonicalPath(const std::string& path) const;
    virtual bool CanonicalEquals(const std::string& a, const std::string& b) const;
    virtual std::uint64_t GetFileSize(const std::string& path) const;
    // 0 when the path is missing or anything fails.
    virtual std::uint64_t GetFileSizeNoThrow(const std::string& path) const;
    // Bytes available to the user on the volume of the path.
    virtual std::uint64_t GetAvailableSpace(const std::string& path) const;
    // Empty when there is none.
    virtual std::string GetDesktopPath() const = 0;
    virtual std::string GetApplicationDataPath(ResourceDomain domain) const = 0;
    virtual DirectoryIterator Iterator(const std::string& path) const;
    virtual bool IsExecutableFile(const std::string& directory,
                                  const std::string& relative) const = 0;
    // Starts IsExecutableFile's look at a complete file that may be a program, without waiting
    // for it: a later IsExecutableFile of the same, unchanged file answers from it. Nothing by
    // default.
    virtual void PrepareExecutableCheck(const std::string& directory,
                                        const std::string& relative) const {}
    // Gets IsExecutableFile ready without waiting for it, for a caller that will soon have
    // files to check (a transfer about to download). Nothing by default.
    virtual void PrepareExecutableChecks() const {}
    // Files with this extension are taken for programs whatever they hold.
    static constexpr const char* kScriptExtension = ".sh";
    // Whether a file that begins with `head` (its first `count` bytes, all of them for a file
    // shorter than 4 bytes) starts as a program does (a script's "#!" or a binary's magic
    // number). IsExecutableFile is false for every other file, unless its name ends in ".sh".
    static bool StartsLikeProgram(const unsigned char* head, std::size_t count);
    // False when IsExecutableFile is false for a regular file at `relative` beginning with
    // `head`, without looking at the file.
    static bool MayBeProgram(const std::string& relative, const unsigned char* head,
                             std::size_t count);
    virtual bool IsHidden(const std::string& path) const = 0;
    // Whether nothing is below the path; with skipHidden, hidden entries (and everything
    // below hidden folders) do not count.
    virtual bool IsEmpty(const std::string& path, bool skipHidden) const;
    virtual bool AddDirectoryToPath(const std::string& root, const std::string& relative) const;
    // Creates one folder; true when created, false when it existed.
    virtual bool AddDirectory(const std::string& path) const;
    // Creates the folder and its missing parents; true when anything was created.
    virtual bool AddDirectories(const std::string& path) const;
    // True when the path exists, else AddDirectories(path).
    virtual bool Establish(const std::string& path) const;
    virtual bool EstablishNoThrow(const std::string& path) const;
    // A file (failing when the destination exists), a folder without its contents, or a
    // symbolic link as a link.
    virtual void Copy(const std::string& source, const std::string& destination, bool lock) const;
    virtual void Symlink(const std::string& target, const std::string& link) const;
    virtual bool DeleteFromPath(const std::string& root, const std::string& relative,
                                bool recursive, bool lock) const;
    // Recursive: true when anything was removed. Otherwise removes one file or empty folder
    // and returns whether it existed (InUseException for a folder that is not empty).
    virtual bool Delete(const std::string& path, bool recursive, bool lock) const;
    // The file system's single context, whatever the path.
    virtual std::shared_ptr<OperationContext> GetOperationContext(const std::string& path) const;
    // Throws the file exception of an error code of the file-system library; nothing for 0.
    virtual void ProcessBoostErrorCode(const boost::system::error_code& code) const;

protected:
    // Runs f, turning every failure other than a file exception or std::bad_alloc into one.
    template <class F>
    auto Translate(F&& f) const -> decltype(f());

private:
    std::shared_ptr<OperationContext> context_;
};

// The file system of this platform.
std::shared_ptr<Filesystem> MakeFilesystem();

}  // namespace qrn::file
