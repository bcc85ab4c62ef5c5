#pragma once

#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "qrn/work/SequentialWork.h"
#include "qrn/work/Work.h"

namespace qrn {

namespace detail {

// The one place that constructs works: every work class befriends it, so that its constructor
// stays protected and a work only ever lives in a shared pointer (its children and callbacks
// take shared pointers to it).
struct WorkAccess {
    template <class W, class... Args>
    static std::shared_ptr<W> Make(Args&&... args) {
        return std::shared_ptr<W>(new W(std::forward<Args>(args)...));
    }
};

// Children of a composite, in order.
using WorkList = std::vector<std::shared_ptr<Work>>;

// A new work of type W, for its static Create.
template <class W, class... Args>
std::shared_ptr<W> MakeWork(Args&&... args) {
    return WorkAccess::Make<W>(std::forward<Args>(args)...);
}

// A new sequential or parallel composite over children built beforehand: the children need only
// the transfer, so they are known before their parent, whose reserve (its last constructor
// argument) is their count.
template <class W, class... Args>
std::shared_ptr<W> MakeComposite(WorkList children, Args&&... args) {
    auto work = MakeWork<W>(std::forward<Args>(args)..., children.size());
    for (auto& child : children) {
        if constexpr (std::is_base_of_v<SequentialWork, W>) {
            work->AddWorkToSequence(std::move(child));
        } else {
            work->AddWork(std::move(child));
        }
    }
    return work;
}

}  // namespace detail

}  // namespace qrn
