/* The programs' allocator settings, read by jemalloc when it starts.
 *
 * One arena for all threads: the per-thread caches already keep the transfer threads apart, and
 * with one arena no arena is left without threads when a pool's threads end, which would make
 * jemalloc hand every page of it back to the system there and then (a burst of madvise calls
 * and TLB flushes that slowed every exit by several milliseconds). Fewer arenas also touch
 * fewer pages. */
const char* malloc_conf = "narenas:1";
