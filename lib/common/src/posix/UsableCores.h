#pragma once

namespace qrn::posix {

// The CPUs this process may run on: fewer than the machine has under an affinity mask
// (taskset, a container's cpuset); the machine's count when the mask cannot be read.
unsigned UsableCores();

}  // namespace qrn::posix
