#pragma once
// The part of libusbmuxd's client interface that the engine calls, for builds without
// libusbmuxd (Windows): every call answers as a machine without the usbmuxd service, so the
// iOS path finds no phone and the rest of the engine runs as usual.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum usbmux_connection_type { CONNECTION_TYPE_USB = 1, CONNECTION_TYPE_NETWORK = 2 };

typedef struct {
  uint32_t handle;
  uint32_t product_id;
  char udid[44];
  enum usbmux_connection_type conn_type;
  char conn_data[200];
} usbmuxd_device_info_t;

enum usbmuxd_event_type { UE_DEVICE_ADD = 1, UE_DEVICE_REMOVE, UE_DEVICE_PAIRED };

typedef struct {
  int event;
  usbmuxd_device_info_t device;
} usbmuxd_event_t;

typedef void (*usbmuxd_event_cb_t)(const usbmuxd_event_t* event, void* user_data);
typedef struct usbmuxd_subscription_context* usbmuxd_subscription_context_t;

int usbmuxd_events_subscribe(usbmuxd_subscription_context_t* context, usbmuxd_event_cb_t callback,
                             void* user_data);
int usbmuxd_events_unsubscribe(usbmuxd_subscription_context_t context);
int usbmuxd_connect(uint32_t handle, unsigned short port);
int usbmuxd_disconnect(int sfd);
int usbmuxd_send(int sfd, const char* data, uint32_t len, uint32_t* sent_bytes);
int usbmuxd_recv_timeout(int sfd, char* data, uint32_t len, uint32_t* recv_bytes, unsigned int timeout);

#ifdef __cplusplus
}
#endif
