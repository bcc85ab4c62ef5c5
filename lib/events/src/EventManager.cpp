/*
 * Runs event works on a thread pool that the manager owns. Subclasses decide which work an event
 * becomes and may replace the pool; once the pool is stopped, tracked works are dropped silently.
 */
#include "qrn/events/EventManager.h"

namespace qrn {

EventManager::EventManager(std::size_t threads)
    : pool(std::make_unique<AsioWorkManager>(threads, false, 0)) {}

EventManager::EventManager(std::unique_ptr<AsioWorkManager> pool) : pool(std::move(pool)) {}

EventManager::~EventManager() { StopPool(); }

void EventManager::Shutdown() { StopPool(); }

// Both Shutdown and the destructor come here; the null check makes the second call harmless.
void EventManager::StopPool() {
    if (!pool) return;
    delete pool.get();  // joins the threads; the pointer stays valid for them meanwhile
    (void)pool.release();
}

void EventManager::TrackEventWork(std::shared_ptr<qrn::TrackEventWork> work) {
    if (pool) pool->StartSimpleWork(std::move(work));
}

// Works on a copy, so the caller may change or destroy its tree as soon as this returns.
void EventManager::CopyAndTrackEvent(EventType type, const boost::property_tree::ptree& tree) {
    auto work = CreateEventWork(type);
    work->event = tree;
    TrackEventWork(std::move(work));
}

}  // namespace qrn
