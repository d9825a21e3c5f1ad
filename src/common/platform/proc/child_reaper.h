#pragma once
// Waits for a child that is still running in the background, so it never stays a zombie.

namespace engine {

void reapInBackground(int pid);

}  // namespace engine
