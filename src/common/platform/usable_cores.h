#pragma once

namespace engine {

// Cores this process may run on (its affinity mask, which a pin such as taskset narrows), at
// least 1.
int usableCores();

}  // namespace engine
