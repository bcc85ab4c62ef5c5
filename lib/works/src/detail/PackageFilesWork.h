#pragma once

#include <memory>

#include <boost/property_tree/ptree_fwd.hpp>

#include "qrn/work/LazyParallelWork.h"

#include "detail/TransferWork.h"

namespace qrn {

// A work per file of the package, side by side, at most maxParallelWorks at once; reported to
// the notable logger. Describes itself by its name and the transfer identifier.
class PackageFilesWork : public TransferWork, public LazyParallelWork {
public:
    void Describe(boost::property_tree::ptree& tree) const override;
    using Work::Describe;

protected:
    PackageFilesWork(std::shared_ptr<TransferWorkInterface> transfer, const char* name);

private:
    const char* const name_;
};

}  // namespace qrn
