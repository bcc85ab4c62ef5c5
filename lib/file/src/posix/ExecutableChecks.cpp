#include "posix/ExecutableChecks.h"

#include <cerrno>
#include <memory>
#include <system_error>
#include <tuple>

#include <fcntl.h>
#include <unistd.h>

#include "qrn/common/Path.h"
#include "qrn/file/Filesystem.h"

#include "posix/Beneath.h"
#include "posix/Error.h"

namespace qrn::file::posix {

namespace {

// Whether the file begins like a program: a script ("#!"), or an ELF, PE/DOS or Mach-O image
// (thin or fat). Every type libmagic calls executable that matters here starts so, and checking
// four bytes spares its full rule set, a third of a millisecond per file, for everything else.
bool HasProgramSignature(int fd) {
    unsigned char head[4] = {};
    ssize_t n;
    do {
        n = pread(fd, head, sizeof head, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) Error::ThrowLastError();
    return Filesystem::StartsLikeProgram(head, static_cast<std::size_t>(n));
}

}  // namespace

bool ExecutableChecks::Stamp::operator<(const Stamp& other) const {
    return std::tie(device, inode, size, modified, changed) <
           std::tie(other.device, other.inode, other.size, other.modified, other.changed);
}

ExecutableChecks::Stamp ExecutableChecks::StampOf(const struct stat& status) {
    return Stamp{status.st_dev,
                 status.st_ino,
                 status.st_size,
                 {status.st_mtim.tv_sec, status.st_mtim.tv_nsec},
                 {status.st_ctim.tv_sec, status.st_ctim.tv_nsec}};
}

ExecutableChecks::~ExecutableChecks() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
}

Descriptor ExecutableChecks::Open(const std::string& directory, const std::string& relative) {
    // No link below the folder is followed, and a pipe or a device at the file's place neither
    // blocks the open nor becomes the controlling terminal; IsProgram reads only regular files.
    const std::vector<std::string> elements = RelativeElements(relative);
    // A held folder is the same folder, found without walking its path again.
    const std::shared_ptr<const GatedDescriptor> held = HeldFolder(directory);
    const Descriptor own = held ? Descriptor() : OpenFolder(directory);
    return OpenBeneath(held ? *held : own, directory, elements, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0,
                       false);
}

bool ExecutableChecks::IsProgram(int fd) {
    // Folders, pipes and devices are never programs.
    struct stat status {};
    if (fstat(fd, &status) != 0) Error::ThrowLastError();
    if (!S_ISREG(status.st_mode)) return false;
    if (!HasProgramSignature(fd)) return false;
    const Stamp stamp = StampOf(status);
    {
        std::lock_guard lock(mutex_);
        const auto known = answers_.find(stamp);
        if (known != answers_.end()) return known->second;
    }
    const bool program = cookies_.Describe(fd).find("executable") != std::string::npos;
    Remember(stamp, program);
    return program;
}

void ExecutableChecks::Remember(const Stamp& stamp, bool program) {
    std::lock_guard lock(mutex_);
    if (answers_.size() < kMaxKept) answers_.emplace(stamp, program);
}

bool ExecutableChecks::StartWorker() {
    if (worker_.joinable()) return true;
    try {
        worker_ = std::thread([this] { Run(); });
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void ExecutableChecks::Prepare(const std::string& directory, const std::string& relative) {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= kMaxQueued) return;
    // Without a thread to spare, the file is looked at when asked about.
    if (!StartWorker()) return;
    queue_.emplace_back(directory, relative);
    wake_.notify_one();
}

void ExecutableChecks::Warm() {
    std::lock_guard lock(mutex_);
    if (stopping_ || worker_.joinable() || !StartWorker()) return;
    warm_ = true;
    wake_.notify_one();
}

void ExecutableChecks::Wait() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && !running_ && !warm_; });
}

void ExecutableChecks::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || warm_ || !queue_.empty(); });
        if (stopping_) break;
        if (warm_) {
            running_ = true;
            warm_ = false;
            lock.unlock();
            cookies_.Warm();
            lock.lock();
            running_ = false;
            if (queue_.empty()) idle_.notify_all();
            continue;
        }
        const auto [directory, relative] = std::move(queue_.front());
        queue_.pop_front();
        running_ = true;
        lock.unlock();
        try {
            const Descriptor file = Open(directory, relative);
            if (file.Valid()) IsProgram(file.Get());
        } catch (...) {
            // Looked at again when asked about.
        }
        lock.lock();
        running_ = false;
        if (queue_.empty()) idle_.notify_all();
    }
    running_ = false;
    warm_ = false;
    idle_.notify_all();
}

}  // namespace qrn::file::posix
