#pragma once

#include <memory>

#include <boost/property_tree/ptree.hpp>

#include "qrn/events/EventType.h"
#include "qrn/work/SimpleWork.h"

namespace qrn {

// A work that delivers one event. The producer fills `event` before handing the work to its
// manager; after that only the work's own thread touches it. Never interrupted.
class TrackEventWork : public SimpleWork {
public:
    explicit TrackEventWork(EventType type) : type(type) {}

    void InterruptTask() override {}

    boost::property_tree::ptree event;
    const EventType type;
};

// The event work of the disabled analytics: succeeds without doing anything.
class NullTrackEventWork : public TrackEventWork {
public:
    static std::shared_ptr<NullTrackEventWork> Create() {
        return std::make_shared<NullTrackEventWork>();
    }
    NullTrackEventWork() : TrackEventWork(EventType::None) {}

    void Describe(boost::property_tree::ptree& tree) const override {
        tree.put("name", "NullTrackEventWork");
    }
    WorkStatus ExecuteTask() override { return WorkStatus(WorkResult::Success); }
};

}  // namespace qrn
