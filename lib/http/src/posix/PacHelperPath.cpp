/*
 * Finds the helper program on disk. FindPacHelper works out where the running program and the
 * object holding this code really are, has PacHelperCandidates turn these into an ordered list of
 * paths, and takes the first that is an executable file. A path that can't be determined becomes
 * an empty string, which drops its candidates instead of failing the search.
 */
#include "posix/PacHelperPath.h"

#include <cstdlib>

#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef QRN_PAC_EVAL_INSTALL_PATH
#define QRN_PAC_EVAL_INSTALL_PATH ""
#endif
#ifndef QRN_PAC_EVAL_PATH
#define QRN_PAC_EVAL_PATH ""
#endif

namespace qrn::http::posix {

namespace {

std::string Folder(const std::string& path) {
    // The slash is kept so that names can be appended directly: "/opt/app/bin/tool" gives
    // "/opt/app/bin/", and a path without a slash gives an empty string.
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string RealPath(const char* path) {
    char resolved[PATH_MAX];
    return path && ::realpath(path, resolved) ? std::string(resolved) : std::string();
}

std::string ProgramPath() { return RealPath("/proc/self/exe"); }

// The file of the object (program or shared library) that holds this function.
std::string ObjectPath() {
    // dladdr may report the name the program was started by, perhaps relative or a link. RealPath
    // brings it to the same form as ProgramPath, which the comparison in PacHelperCandidates
    // relies on.
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&ObjectPath), &info) == 0) return {};
    return RealPath(info.dli_fname);
}

bool IsExecutableFile(const std::string& path) {
    struct stat st {};
    // The regular-file test matters because folders usually pass the X_OK check too.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::vector<std::string> PacHelperCandidates(const std::string& programPath,
                                             const std::string& objectPath,
                                             const std::string& installPath,
                                             const std::string& buildTreePath) {
    std::vector<std::string> candidates;
    const std::string name = kPacHelperName;
    if (const std::string folder = Folder(programPath); !folder.empty()) {
        candidates.push_back(folder + name);
        candidates.push_back(folder + "../Helpers/" + name);
        candidates.push_back(folder + "../libexec/qrn/" + name);
    }
    if (const std::string folder = Folder(objectPath);
        !folder.empty() && objectPath != programPath) {
        candidates.push_back(folder + "../libexec/qrn/" + name);
    }
    if (!installPath.empty()) candidates.push_back(installPath);
    if (!buildTreePath.empty()) candidates.push_back(buildTreePath);
    return candidates;
}

PacHelperSearch FindPacHelper() {
    const char* noBuildTree = std::getenv(kNoBuildTreeVariable);
    // Unset and empty mean the same: the build tree is searched.
    const bool useBuildTree = !noBuildTree || !*noBuildTree;
    PacHelperSearch search;
    search.candidates = PacHelperCandidates(ProgramPath(), ObjectPath(), QRN_PAC_EVAL_INSTALL_PATH,
                                            useBuildTree ? QRN_PAC_EVAL_PATH : "");
    for (const std::string& candidate : search.candidates) {
        if (IsExecutableFile(candidate)) {
            search.found = candidate;
            break;
        }
    }
    return search;
}

}  // namespace qrn::http::posix
