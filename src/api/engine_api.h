/* The library's exported functions and the callbacks a host installs. Usable from C and C++. */
#ifndef ENGINE_API_H
#define ENGINE_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* On Windows a .def file names the exports, and the preview functions use __stdcall. */
#if defined(_WIN32)
#define ENGINE_EXPORT
#define ENGINE_PREVIEW_CALL __stdcall
#elif defined(ENGINE_BUILDING_LIBRARY)
#define ENGINE_EXPORT __attribute__((visibility("default")))
#define ENGINE_PREVIEW_CALL
#else
#define ENGINE_EXPORT
#define ENGINE_PREVIEW_CALL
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

/* ---- Live preview of the active slot ----
   The host asks for the surface with _GetBackBufferNoRef, brings it up to date with _Render and
   reads it through the surface interface below. Results are HRESULT values. */

#define ENGINE_S_OK ((int32_t)0)
#define ENGINE_E_FAIL ((int32_t)0x80004005u)
#define ENGINE_E_POINTER ((int32_t)0x80004003u)
#define ENGINE_ERR_DEVICELOST ((int32_t)0x88760868u)
#define ENGINE_ERR_NOTAVAILABLE ((int32_t)0x8876086Au)
#define ENGINE_ERR_INVALIDCALL ((int32_t)0x8876086Cu)
#define ENGINE_ERR_OUTOFVIDEOMEMORY ((int32_t)0x8876017Cu)

/* Pixel formats: 32 bits per pixel, bytes B, G, R, then A (or unused for X8R8G8B8). */
#define ENGINE_FORMAT_A8R8G8B8 21u
#define ENGINE_FORMAT_X8R8G8B8 22u

/* LockRect flag. Render targets that are not lockable can still be locked for reading. */
#define ENGINE_LOCK_READONLY 0x10u

typedef struct EnginePoint { int32_t x; int32_t y; } EnginePoint;
typedef struct EngineRect { int32_t left; int32_t top; int32_t right; int32_t bottom; } EngineRect;
typedef struct EngineSurfaceDesc {
  uint32_t format;           /* ENGINE_FORMAT_* */
  uint32_t width;
  uint32_t height;
  uint32_t multiSampleCount; /* 0: no multisampling */
} EngineSurfaceDesc;
typedef struct EngineLockedRect {
  int32_t pitch; /* bytes from one row to the next */
  void* bits;    /* first pixel of the locked rectangle */
} EngineLockedRect;

typedef struct EngineSurface EngineSurface;
typedef struct EngineSurfaceVtbl {
  uint32_t (*AddRef)(EngineSurface* self);
  uint32_t (*Release)(EngineSurface* self);
  int32_t (*GetDesc)(EngineSurface* self, EngineSurfaceDesc* desc);
  /* rect NULL locks the whole surface. */
  int32_t (*LockRect)(EngineSurface* self, EngineLockedRect* locked, const EngineRect* rect,
                      uint32_t flags);
  int32_t (*UnlockRect)(EngineSurface* self);
} EngineSurfaceVtbl;
struct EngineSurface { const EngineSurfaceVtbl* lpVtbl; };

/* Size, alpha and multisampling of the surface; they take effect at the next
   _GetBackBufferNoRef, which may then give a different surface. */
ENGINE_EXPORT int32_t ENGINE_PREVIEW_CALL _SetSize(uint32_t width, uint32_t height);
ENGINE_EXPORT int32_t ENGINE_PREVIEW_CALL _SetAlpha(int32_t useAlpha);
ENGINE_EXPORT int32_t ENGINE_PREVIEW_CALL _SetNumDesiredSamples(uint32_t samples);
/* Renders with the display adapter whose monitor contains the point (screen coordinates). */
ENGINE_EXPORT int32_t ENGINE_PREVIEW_CALL _SetAdapter(EnginePoint screenPoint);
/* Gives the surface without adding a reference, or NULL (for instance once after a display
   change). Call it again after every setting change and display change. */
ENGINE_EXPORT int32_t ENGINE_PREVIEW_CALL _GetBackBufferNoRef(EngineSurface** surface);
/* Draws the newest preview picture onto the surface, if a new one waits. */
ENGINE_EXPORT int32_t ENGINE_PREVIEW_CALL _Render(void);
/* Frees the surface and everything behind it; a later call starts from the defaults. */
ENGINE_EXPORT void ENGINE_PREVIEW_CALL _Destroy(void);

#ifdef __cplusplus
}
#endif

#endif
