#include "posix/MagicCookies.h"

#include <new>

#include "qrn/file/Exception.h"

namespace qrn::file::posix {

MagicCookies& MagicCookies::Process() {
    // Never destroyed: reachable until the process ends, as the system frees it then anyway.
    static MagicCookies* const cookies = new MagicCookies();
    return *cookies;
}

MagicCookies::Cookie MagicCookies::Load() {
    Cookie cookie(magic_open(MAGIC_NONE));
    if (!cookie) throw std::bad_alloc();
    if (magic_load(cookie.get(), nullptr) != 0) throw InaccessibleException();
    // Executables and scripts show in their first bytes; scanning a whole large file for its
    // text encoding costs milliseconds and decides nothing here.
    const std::size_t bytesMax = 16 * 1024;
    magic_setparam(cookie.get(), MAGIC_PARAM_BYTES_MAX, &bytesMax);
    return cookie;
}

MagicCookies::Cookie MagicCookies::Take() {
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            Cookie cookie = std::move(idle_.back());
            idle_.pop_back();
            return cookie;
        }
    }
    return Load();
}

void MagicCookies::Give(Cookie cookie) {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(cookie));
}

void MagicCookies::Warm() {
    try {
        Cookie cookie = Take();
        static constexpr char kScript[] = "#!/bin/sh\nexit 0\n";
        magic_buffer(cookie.get(), kScript, sizeof kScript - 1);
        Give(std::move(cookie));
    } catch (const std::exception&) {
    }
}

std::string MagicCookies::Describe(int fd) {
    Cookie cookie = Take();
    const char* description = magic_descriptor(cookie.get(), fd);
    // Copied before the cookie, which owns the text, goes back.
    std::string text = description ? description : std::string();
    Give(std::move(cookie));
    if (!description) throw InaccessibleException();
    return text;
}

}  // namespace qrn::file::posix
