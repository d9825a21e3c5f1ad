/* A stand-in for the library with the same exports: it writes each call it gets to standard
   error as one "call ..." line and plays back a few events, so the host tool can be checked
   without a network, a phone or a device. STUB_OPEN_RESULT sets what EOpen reports. */
#define ENGINE_BUILDING_LIBRARY
#include "engine_api.h"

#include <stdio.h>
#include <stdlib.h>

static EngineStatusCallback status;
static EnginePasscodeQueryCallback passcodeQuery;
static EngineLogCallback logCallback;
/* Number of EOpen calls that can succeed. It is 0 until EInitialize runs, so an earlier EOpen
   returns -1. */
static int32_t slots;
static int32_t opened;

/* The first argument must be a string literal, because it is joined to "call " at compile time.
   Flushing after each line keeps the record complete if the host tool stops abruptly. */
#define CALL(...)                 \
  do {                            \
    fprintf(stderr, "call " __VA_ARGS__); \
    fputc('\n', stderr);          \
    fflush(stderr);               \
  } while (0)

void EInitialize(int32_t count, EngineStatusCallback callback) {
  CALL("EInitialize %d", count);
  slots = count;
  status = callback;
}
void EUninitialize(uint32_t index) { CALL("EUninitialize %u", index); }
/* The log and status callbacks run before the return, so the host hears about an index it has not
   been given yet. A status other than 0 still uses up the slot and returns its index. */
int32_t EOpen(void) {
  const char* result = getenv("STUB_OPEN_RESULT");
  CALL("EOpen");
  if (opened >= slots) return -1;
  if (logCallback) logCallback(ENGINE_LOG_WARNING, "stub open");
  if (status) status(opened, result ? atoi(result) : 0);
  return opened++;
}
void SetCallback(uint32_t index, EngineButtonEventCallback a, EngineVideoSizeCallback b,
                 EnginePhoneListItemCallback c, EngineIntQuadCallback d, EngineFloatTripleCallback e,
                 EngineFloatQuadCallback f, EngineIntQuadCallback g, EngineFocusDistanceCallback h,
                 EngineTextListCallback i, EngineChooseResolutionCallback j) {
  /* The callbacks are only checked for null, not kept, so none of them is ever called from here. */
  int all = a && b && c && d && e && f && g && h && i && j;
  CALL("SetCallback %u %s", index, all ? "all" : "some missing");
}
void SetIdleCallback(uint32_t index, EnginePasscodeQueryCallback callback) {
  CALL("SetIdleCallback %u", index);
  /* Only the callback of index 0 is kept, because ERefresh asks on behalf of index 0. Passing null
     there stops the question. */
  if (index == 0) passcodeQuery = callback;
}
void ESelectPhone(uint32_t index, const char* idText) { CALL("ESelectPhone %u %s", index, idText); }
uint64_t ESetPasscode(const uint8_t* id, const char* passcode) {
  /* 16 bytes at two digits each plus the closing zero make 33. */
  char hex[33];
  int i;
  for (i = 0; i < 16; ++i) sprintf(hex + 2 * i, "%02x", id[i]);
  CALL("ESetPasscode %s %s", hex, passcode);
  /* A fixed value, so the host's output can be compared exactly. */
  return 0x1122334455667788ull;
}
void ESetActiveIdx(uint32_t index) { CALL("ESetActiveIdx %u", index); }
void ESetBlank(uint8_t blank) { CALL("ESetBlank %u", blank); }
void ESetVideoFormat(uint32_t index, int32_t resolution) { CALL("ESetVideoFormat %u %d", index, resolution); }
/* Plays a phone asking for its passcode. */
void ERefresh(void) {
  static const uint8_t id[16] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                                 0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};
  uint64_t answer;
  CALL("ERefresh");
  if (passcodeQuery) {
    /* Runs the host's callback inside ERefresh, so its calls into the library are written between
       the two lines here. */
    answer = passcodeQuery(0, id, "Stub phone");
    CALL("passcode answer %016llx", (unsigned long long)answer);
  }
}
void EFocus(uint32_t index, float x, float y, uint8_t flag) { CALL("EFocus %u %g %g %u", index, x, y, flag); }
void EFocusDistance(uint32_t index, int32_t a, float b) { CALL("EFocusDistance %u %d %g", index, a, b); }
void ButtonEvent(uint32_t index, int32_t code, int32_t value) { CALL("ButtonEvent %u %d %d", index, code, value); }
void EConnectAddress(uint32_t index, const char* address) { CALL("EConnectAddress %u %s", index, address); }
void ESetLogCallback(EngineLogCallback callback) {
  CALL("ESetLogCallback %s", callback ? "set" : "cleared");
  /* Null is allowed and turns off the message EOpen sends. */
  logCallback = callback;
}
