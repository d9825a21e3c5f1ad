/*
 * Counts the CPUs in the calling thread's affinity mask, falling back to the hardware thread count
 * and finally to 1.
 */
#include "common/platform/usable_cores.h"

#include <sched.h>

#include <thread>

namespace engine {

int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  const unsigned all = std::thread::hardware_concurrency();
  return all > 0 ? int(all) : 1;
}

}  // namespace engine
