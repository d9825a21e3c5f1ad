#include "usbmuxd.h"

#include <cerrno>

// No usbmuxd service: nothing to subscribe to, no device to connect to.
extern "C" {

int usbmuxd_events_subscribe(usbmuxd_subscription_context_t* context, usbmuxd_event_cb_t, void*) {
  if (context != nullptr) *context = nullptr;
  return -ENODEV;
}

int usbmuxd_events_unsubscribe(usbmuxd_subscription_context_t) { return 0; }
int usbmuxd_connect(uint32_t, unsigned short) { return -ENODEV; }
int usbmuxd_disconnect(int) { return 0; }

int usbmuxd_send(int, const char*, uint32_t, uint32_t* sent_bytes) {
  if (sent_bytes != nullptr) *sent_bytes = 0;
  return -ENOTCONN;
}

int usbmuxd_recv_timeout(int, char*, uint32_t, uint32_t* recv_bytes, unsigned int) {
  if (recv_bytes != nullptr) *recv_bytes = 0;
  return -ENOTCONN;
}

}  // extern "C"
