/*
 * Turns outcomes that are awkward to assert on into plain values: a thrown exception becomes a
 * short name, and code run in a forked process becomes an exit status.
 */
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "qrn/file/Exception.h"
#include "qrn/testing/Files.h"

namespace qrn::file::testing {

// The kind of exception f throws, by name: "none" when it returns.
template <class F>
std::string ThrownKind(F&& f) {
    // The first matching handler wins, so std::exception has to stay last or it would also take
    // bad_alloc and domain_error. Something thrown that matches no handler passes through to the
    // caller.
    try {
        f();
        return "none";
    } catch (const InUseException&) {
        return "InUse";
    } catch (const InsufficientSpaceException&) {
        return "InsufficientSpace";
    } catch (const SymbolicLinkException&) {
        return "SymbolicLink";
    } catch (const BadPathException&) {
        return "BadPath";
    } catch (const NotFoundException&) {
        return "NotFound";
    } catch (const InaccessibleException&) {
        return "Inaccessible";
    } catch (const UnknownException&) {
        return "Unknown";
    } catch (const OutOfBoundsException&) {
        return "OutOfBounds";
    } catch (const InvalidMapException&) {
        return "InvalidMap";
    } catch (const std::bad_alloc&) {
        return "bad_alloc";
    } catch (const std::domain_error&) {
        return "domain_error";
    } catch (const std::exception&) {
        return "other";
    }
}

// Runs f in a forked child and returns its exit status (-1 when it did not exit normally).
inline int RunInChild(const std::function<int()>& f) {
    const pid_t pid = fork();
    if (pid == 0) {
        int code = 99;
        try {
            code = f();
        } catch (...) {
            // An exception must not unwind into the parent's code copied by fork, so it ends as
            // status 98.
            code = 98;
        }
        // Leaves without running the atexit handlers and static destructors inherited from the
        // parent. Only the low eight bits reach it: 256 arrives as 0.
        _exit(code);
    }
    if (pid < 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

using qrn::testing::Pattern;
using qrn::testing::ReadFile;

}  // namespace qrn::file::testing
