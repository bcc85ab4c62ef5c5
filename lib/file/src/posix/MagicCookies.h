#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include <magic.h>

namespace qrn::file::posix {

// libmagic cookies with their type database loaded, shared by the threads of the process.
// A cookie serves one thread at a time; loading one costs milliseconds, so they are kept and
// lent out again. Thread-safe.
class MagicCookies {
public:
    MagicCookies() = default;
    MagicCookies(const MagicCookies&) = delete;
    MagicCookies& operator=(const MagicCookies&) = delete;

    // The process's cookies, kept until it exits: the file systems of later services find the
    // database loaded, and none pays for taking it apart (a millisecond) when it ends.
    static MagicCookies& Process();

    // The type description of an open file, as the `file` command prints it. Throws
    // InaccessibleException when the database or the file cannot be read.
    std::string Describe(int fd);
    // Loads a cookie and has it describe a few bytes, so that the database is read in before
    // the first file is: the first description in a process costs several times a later one.
    // Quiet when the database cannot be loaded (Describe reports it).
    void Warm();

private:
    struct Closer {
        void operator()(magic_t cookie) const { magic_close(cookie); }
    };
    using Cookie = std::unique_ptr<std::remove_pointer_t<magic_t>, Closer>;

    // A loaded cookie; throws InaccessibleException when the database cannot be loaded.
    static Cookie Load();
    Cookie Take();
    void Give(Cookie cookie);

    std::mutex mutex_;  // guards idle_
    std::vector<Cookie> idle_;
};

}  // namespace qrn::file::posix
