/*
 * Limits blocking sends through SO_SNDTIMEO, which Winsock takes as a DWORD of milliseconds, with
 * no split into seconds.
 */
#include "common/platform/net/send_timeout.h"

#include <winsock2.h>

namespace engine {

bool setSendTimeout(int socket, unsigned milliseconds) {
  DWORD t = milliseconds;
  return ::setsockopt(SOCKET(socket), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&t),
                      sizeof t) == 0;
}

}  // namespace engine
