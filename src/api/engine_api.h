/* The library's exported functions and the callbacks a host installs. Usable from C and C++. */
#ifndef ENGINE_API_H
#define ENGINE_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(ENGINE_BUILDING_LIBRARY)
#define ENGINE_EXPORT __attribute__((visibility("default")))
#else
#define ENGINE_EXPORT
#endif

/* Every callback receives the slot index first. Texts are valid only during the call. */
typedef void (*EngineStatusCallback)(int32_t slot, int32_t value);
typedef void (*EngineButtonEventCallback)(int32_t slot, int32_t code, int32_t value);
typedef void (*EngineVideoSizeCallback)(int32_t slot, int32_t width, int32_t height);
typedef void (*EnginePhoneListItemCallback)(int32_t slot, int32_t item, const char* idText,
                                            const char* name, int32_t current);
typedef void (*EngineIntQuadCallback)(int32_t slot, int32_t a, int32_t b, int32_t c, int32_t d);
typedef void (*EngineFloatTripleCallback)(int32_t slot, float x, float y, float z, int32_t n);
typedef void (*EngineFloatQuadCallback)(int32_t slot, float a, float b, float c, float d);
typedef void (*EngineFocusDistanceCallback)(int32_t slot, int32_t n, float x);
typedef void (*EngineTextListCallback)(int32_t slot, const char* text, int32_t n);
typedef int32_t (*EngineChooseResolutionCallback)(int32_t slot, const char* resolutions);
typedef uint64_t (*EnginePasscodeQueryCallback)(int32_t slot, const uint8_t* phoneId16,
                                                const char* name);

/* Link states reported through the status callback. */
enum { ENGINE_IDLE = 0, ENGINE_FAILED = 1, ENGINE_CONNECTING = 2, ENGINE_STREAMING = 3,
       ENGINE_PASSCODE_REQUIRED = 4 };

ENGINE_EXPORT void EInitialize(int32_t count, EngineStatusCallback statusCallback);
ENGINE_EXPORT void EUninitialize(uint32_t index);
ENGINE_EXPORT int32_t EOpen(void);
ENGINE_EXPORT void SetCallback(uint32_t index, EngineButtonEventCallback onButtonEventReport,
                               EngineVideoSizeCallback onVideoSize,
                               EnginePhoneListItemCallback onPhoneListItem,
                               EngineIntQuadCallback onIntQuadAReport,
                               EngineFloatTripleCallback onFloatTripleReport,
                               EngineFloatQuadCallback onFloatQuadReport,
                               EngineIntQuadCallback onIntQuadBReport,
                               EngineFocusDistanceCallback onFocusDistanceReport,
                               EngineTextListCallback onTextListReport,
                               EngineChooseResolutionCallback onChooseResolution);
ENGINE_EXPORT void SetIdleCallback(uint32_t index, EnginePasscodeQueryCallback onPasscodeQuery);
ENGINE_EXPORT void ESelectPhone(uint32_t index, const char* idText);
ENGINE_EXPORT uint64_t ESetPasscode(const uint8_t* phoneId16, const char* passcode);
ENGINE_EXPORT void ESetActiveIdx(uint32_t index);
ENGINE_EXPORT void ESetBlank(uint8_t blank);
ENGINE_EXPORT void ESetVideoFormat(uint32_t index, int32_t resolutionIndex);
ENGINE_EXPORT void ERefresh(void);
ENGINE_EXPORT void EFocus(uint32_t index, float x, float y, uint8_t flag);
ENGINE_EXPORT void EFocusDistance(uint32_t index, int32_t a, float b);
ENGINE_EXPORT void ButtonEvent(uint32_t index, int32_t code, int32_t value);
/* Connects the slot to the phone at "host" or "host:port" (IPv4 or IPv6 literal, "[v6]:port";
   the port defaults to 4699). Returns at once; a bad text or no answer within 2 s is reported
   through the status callback as ENGINE_FAILED. */
ENGINE_EXPORT void EConnectAddress(uint32_t index, const char* address);

#ifdef __cplusplus
}
#endif

#endif
