/*
 * Limits blocking sends through SO_SNDTIMEO, which takes a timeval here.
 */
#include "common/platform/net/send_timeout.h"

#include <sys/socket.h>
#include <sys/time.h>

namespace engine {

bool setSendTimeout(int socket, unsigned milliseconds) {
  timeval t{};
  // 1500 ms becomes 1 s and 500000 us; 0 means no limit.
  t.tv_sec = time_t(milliseconds / 1000);
  t.tv_usec = suseconds_t((milliseconds % 1000) * 1000);
  return ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t) == 0;
}

}  // namespace engine
