/*
 * Counts the set bits of the process affinity mask, falling back to the system's processor count
 * when the query fails or yields zero.
 */
#include "common/platform/usable_cores.h"

#include <windows.h>

#include <bitset>

namespace engine {

int usableCores() {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
    return int(std::bitset<sizeof(DWORD_PTR) * 8>(process).count());
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? int(info.dwNumberOfProcessors) : 1;
}

}  // namespace engine
