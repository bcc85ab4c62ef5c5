/*
 * Counts the CPUs in the affinity mask, else returns the hardware count, which is 0 when unknown.
 */
#include "posix/UsableCores.h"

#include <thread>

#include <sched.h>

namespace qrn::posix {

unsigned UsableCores() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(0, sizeof(cpus), &cpus) == 0) {
        const int count = CPU_COUNT(&cpus);
        if (count > 0) return static_cast<unsigned>(count);
    }
    return std::thread::hardware_concurrency();
}

}  // namespace qrn::posix
