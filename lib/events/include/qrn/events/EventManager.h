#pragma once

#include <cstddef>
#include <memory>

#include <boost/property_tree/ptree.hpp>

#include "qrn/events/EventType.h"
#include "qrn/events/TrackEventWork.h"
#include "qrn/work/AsioWorkManager.h"

namespace qrn {

// Creates event works and runs them on a small pool of its own, so that producers never wait
// for the network or the disk. CreateEventWork and TrackEventWork are thread-safe.
class EventManager {
public:
    // A plain pool of up to `threads` threads, started as works come rather than with the
    // manager, which is built before the first request of a run.
    explicit EventManager(std::size_t threads);
    // Runs the works on `pool` instead of a plain pool.
    explicit EventManager(std::unique_ptr<AsioWorkManager> pool);
    virtual ~EventManager();
    EventManager(const EventManager&) = delete;
    EventManager& operator=(const EventManager&) = delete;

    // A new work of `type` with an empty event tree for the producer to fill.
    virtual std::shared_ptr<qrn::TrackEventWork> CreateEventWork(EventType type) = 0;
    // Runs the work on the pool; its status is discarded.
    virtual void TrackEventWork(std::shared_ptr<qrn::TrackEventWork> work);
    // CreateEventWork(type) with a copy of `tree` as its event, then TrackEventWork.
    void CopyAndTrackEvent(EventType type, const boost::property_tree::ptree& tree);
    // Ends the manager's work as its destructor does, ahead of it: the queued works are dropped
    // and the running ones finish. Works tracked afterwards do not run. Idempotent.
    virtual void Shutdown();

protected:
    // Drops the queued works and waits for the running ones. The most derived destructor calls
    // it first, so that no work runs while the manager's own fields are destroyed. Idempotent.
    void StopPool();
    // Null once stopped.
    AsioWorkManager* Pool() { return pool.get(); }

private:
    // Works still running while it is destroyed may start further works on it, so the pointer
    // stays set until the pool's threads have been joined.
    std::unique_ptr<AsioWorkManager> pool;
};

}  // namespace qrn
