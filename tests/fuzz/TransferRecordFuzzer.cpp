// A stored transfer record as the library reads it back from its store folder, where a broken
// disk or another local user may have left anything. The store may only return a record or say
// it has none; a record it returns must be written again as a record that reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <boost/filesystem.hpp>

#include "qrn/file/Filesystem.h"
#include "qrn/manifest/ManifestStore.h"
#include "qrn/manifest/TransferManifest.h"

#include "FuzzSupport.h"

namespace {

using qrn::fuzz::Check;

const char kFolder[] = "qrn/transfers";

bool SameRecord(const qrn::TransferParams& a, const qrn::TransferParams& b) {
    return a.transferId == b.transferId && a.partnerId == b.partnerId &&
           a.packageId == b.packageId && a.versionId == b.versionId && a.destPath == b.destPath &&
           a.signaturesRequired == b.signaturesRequired && a.publicKeys == b.publicKeys;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The store's folder lies below the user's application-data folder.
    ::setenv("XDG_DATA_HOME", qrn::fuzz::ScratchFolder().c_str(), 1);
    boost::filesystem::create_directories(qrn::fuzz::ScratchFolder() + "/" + kFolder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto filesystem = qrn::file::MakeFilesystem();
    static qrn::JsonTempFileManifestStore<qrn::TransferManifest> store(kFolder, *filesystem);
    static qrn::JsonTempFileManifestStoreImpl format(kFolder, *filesystem);
    {
        std::ofstream out(qrn::fuzz::ScratchFolder() + "/" + kFolder + "/t.json",
                          std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    qrn::TransferManifest read;
    if (!store.Get("t", read)) return 0;

    // Written as the store writes it, then read back.
    boost::property_tree::ptree tree;
    read.Write(tree);
    std::stringstream text;
    format.WriteManifestPtree(tree, text);
    boost::property_tree::ptree again;
    format.ReadManifestPtree(text, again);
    qrn::TransferManifest reread;
    reread.Read(again);
    Check(SameRecord(read.params, reread.params));
    return 0;
}
