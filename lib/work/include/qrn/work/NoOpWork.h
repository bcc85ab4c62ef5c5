#pragma once

#include <memory>

#include "qrn/work/SimpleWork.h"

namespace qrn {

// A leaf that succeeds at once without data.
class NoOpWork : public SimpleWork {
public:
    static std::shared_ptr<NoOpWork> Create();
    static std::shared_ptr<NoOpWork> Create(WorkCompleteCallback& callback);

    // Writes "name" = "NoOpWork".
    void Describe(boost::property_tree::ptree& tree) const override;
    using Work::Describe;

    WorkStatus ExecuteTask() override;
    void InterruptTask() override;

private:
    NoOpWork() = default;
    explicit NoOpWork(WorkCompleteCallback& callback) : SimpleWork(callback) {}
};

}  // namespace qrn
