// The store of accepted manifest serials as a client reads it back, whatever a broken disk or
// another local user left in its file. It may only answer or throw
// ManifestSerialStoreException; a store it could read it must advance to a file it reads again,
// with the serial advanced and every other package's serial kept.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "qrn/manifest/ManifestSerialStore.h"

#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using qrn::fuzz::Check;
    static const std::string file = qrn::fuzz::ScratchFolder() + "/manifest-serials.json";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const qrn::ManifestSerialStore store(file);
    // A pinned version's stream (bounded by the key's channels and by entries of before
    // streams) and another package's current one.
    const qrn::SerialStream pinned{"K", "pa", "pk", ""};
    const qrn::SerialStream current{"K", "pa", "other", "current"};
    std::uint64_t before = 0, other = 0;
    try {
        before = store.Newest(pinned);
        other = store.Newest(current);
    } catch (const qrn::ManifestSerialStoreException&) {
        return 0;
    }
    const std::uint64_t next = before + 1 == 0 ? before : before + 1;
    Check(store.Advance(pinned, next) == before);
    Check(store.Newest(pinned) == next);
    Check(store.Newest(current) == other);
    return 0;
}
