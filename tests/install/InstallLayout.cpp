#include "InstallLayout.h"

#include <cctype>
#include <sstream>

#include <boost/filesystem.hpp>

namespace qrn::testing {

namespace fs = boost::filesystem;

std::set<std::string> FilesBelow(const std::string& folder) {
    std::set<std::string> files;
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
        if (!fs::is_directory(it->symlink_status())) {
            files.insert(it->path().lexically_relative(folder).string());
        }
    }
    return files;
}

std::set<std::string> InstallLayout::DevFiles() {
    const std::string include = QRN_INSTALL_INCLUDEDIR;
    const std::string libdir = QRN_INSTALL_LIBDIR;
    std::set<std::string> files;
    std::istringstream libraries(QRN_LIBRARIES);
    for (std::string lib; libraries >> lib;) {
        const std::string headers = std::string(QRN_SOURCE_DIR) + "/lib/" + lib + "/include";
        for (const std::string& header : FilesBelow(headers)) files.insert(include + "/" + header);
        files.insert(libdir + "/libqrn_" + lib + ".a");
    }
    std::string config = QRN_BUILD_TYPE;
    for (char& c : config) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (config.empty()) config = "noconfig";
    for (const std::string& name :
         {std::string("qrnConfig.cmake"), std::string("qrnConfigVersion.cmake"),
          std::string("qrnTargets.cmake"), "qrnTargets-" + config + ".cmake",
          std::string("QrnLibraryDependencies.cmake")}) {
        files.insert(libdir + "/cmake/qrn/" + name);
    }
    files.insert(libdir + "/pkgconfig/qrn.pc");
    return files;
}

std::set<std::string> InstallLayout::ProgramFiles() {
    const std::string bin = QRN_INSTALL_BINDIR;
    return {bin + "/qrn", bin + "/qrn-pack",
            std::string(QRN_INSTALL_LIBEXECDIR) + "/qrn/qrn-pac-eval"};
}

std::set<std::string> InstallLayout::ToolFiles() {
    const std::string man = QRN_INSTALL_MANDIR "/man1";
    const std::string completions = QRN_INSTALL_DATADIR "/bash-completion/completions";
    std::set<std::string> files = {man + "/qrn.1.gz", man + "/qrn-pack.1.gz",
                                   completions + "/qrn", completions + "/qrn-pack"};
    files.merge(ProgramFiles());
    return files;
}

std::set<std::string> InstallLayout::AllFiles() {
    std::set<std::string> files = DevFiles();
    files.merge(ToolFiles());
    return files;
}

std::string Describe(const std::string& program, const std::vector<std::string>& args,
                     const RunResult& result) {
    std::string text = "$ " + program;
    for (const std::string& arg : args) text += " " + arg;
    return text + "\nexit " + std::to_string(result.exitCode) + "\n" + result.out + result.err;
}

std::string InstallInto(const std::string& prefix) {
    const std::vector<std::string> args = {"--install", QRN_BUILD_DIR, "--prefix", prefix};
    const RunResult result = RunToEnd(QRN_CMAKE, args, {});
    return result.exitCode == 0 ? "" : Describe(QRN_CMAKE, args, result);
}

}  // namespace qrn::testing
