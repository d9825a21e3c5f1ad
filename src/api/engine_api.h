/* engine: phones as webcams and microphones for a desktop host. Usable from C and C++.

   A host serves up to four slots (0 to 3); each slot shows one phone at a time as one virtual
   camera and microphone. Build a host with
       cc host.c $(pkg-config --cflags --libs engine)      and   #include <engine/engine_api.h>

   ---- Calling rules ----
   - EInitialize, EOpen and EUninitialize must be called from one thread of the host, one at a
     time (the library takes no lock around its slot table). The other exports may be called
     from any host thread once EInitialize has returned.
   - An index above 3, or a slot that was never created or was ended, makes an export do
     nothing (EOpen then returns -1, ESetPasscode 0).
   - Every export returns promptly: connecting, discovery and decoding run on the library's
     own threads. EUninitialize waits for the slot's threads to end.

   ---- Callbacks: threads and lifetimes ----
   - Callbacks are plain function pointers; the library never frees or copies what they point
     to. They may be replaced at any time after EInitialize (SetCallback, SetIdleCallback).
   - Threads: the status callback runs on the host's own thread inside EOpen (the open result)
     and inside EConnectAddress (a text that is not an address); every other call, of every
     callback, comes from a library thread: the slot's engine thread (onPhoneListItem, status
     changes), a phone link's thread (status changes, the reports, onChooseResolution,
     onPasscodeQuery) or the video decoder's thread (onVideoSize). Several slots call from
     several threads at once; a host that shares data between callbacks locks it itself.
   - Every text and every pointer handed to a callback (idText, names, the resolution list,
     the phone id of onPasscodeQuery, log lines) belongs to the library and is valid only until
     the callback returns: copy what you keep.
   - Callbacks should return quickly; a slow callback delays that slot's link or decoder.
   - A callback must not call EInitialize, EOpen or EUninitialize (for any slot): ending a
     slot there could wait for the very thread the callback runs on. Such a call is refused
     (the slot keeps running, the call does nothing, EOpen returns -1, and an error record is
     left); end slots from the host's own thread. The other exports may be called from the
     slot callbacks. The log callback allows less: see ESetLogCallback.
   - Once EUninitialize(slot) has begun, no callback of that slot starts any more; when it
     returns, none is running.
*/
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

/* ---- Callback types; the first argument is always the slot index ---- */

/* A slot's status: the result of EOpen for that slot, then each change of its phone's link
   state (the ENGINE_* values below). */
typedef void (*EngineStatusCallback)(int32_t slot, int32_t value);
/* Reports relayed from the phone unchanged; their results are ignored. */
typedef void (*EngineButtonEventCallback)(int32_t slot, int32_t code, int32_t value);
/* The size of the decoded pictures changed (only changes are reported). */
typedef void (*EngineVideoSizeCallback)(int32_t slot, int32_t width, int32_t height);
/* One phone of the slot's phone list, items numbered from 0 on each refresh. idText is the
   text ESelectPhone takes; name is for the user (" [USB]" or " [WiFi]" is appended for the
   phone the slot streams); current is 1 for that phone, else 0. */
typedef void (*EnginePhoneListItemCallback)(int32_t slot, int32_t item, const char* idText,
                                            const char* name, int32_t current);
typedef void (*EngineIntQuadCallback)(int32_t slot, int32_t a, int32_t b, int32_t c, int32_t d);
typedef void (*EngineFloatTripleCallback)(int32_t slot, float x, float y, float z, int32_t n);
typedef void (*EngineFloatQuadCallback)(int32_t slot, float a, float b, float c, float d);
typedef void (*EngineFocusDistanceCallback)(int32_t slot, int32_t n, float x);
/* The phone's text items joined with "/" (empty for none), and a number passed through. */
typedef void (*EngineTextListCallback)(int32_t slot, const char* text, int32_t n);
/* The phone offered its formats. resolutions is "/"-separated; an entry's position is its
   resolution index: "Automatic/640 x 360/640 x 480/960 x 540/1280 x 720/1280 x 960/
   1920 x 1080/2560 x 1440/3840 x 2160", and "/720 x 1280/1080 x 1920" when the camera side
   takes portrait formats and the phone has one. Return the index to use: 0 (or any value
   outside 1 to 10) is automatic, chosen from what the camera's user asks for. */
typedef int32_t (*EngineChooseResolutionCallback)(int32_t slot, const char* resolutions);
/* The phone asks for its passcode. phoneId16 is the phone's 16-byte id (the one ESetPasscode
   takes), name its display name. Return the hash ESetPasscode gave for this phone, or 0 when
   the user has not entered one yet: the phone then stays ENGINE_PASSCODE_REQUIRED. */
typedef uint64_t (*EnginePasscodeQueryCallback)(int32_t slot, const uint8_t* phoneId16,
                                                const char* name);

/* Link states reported through the status callback. */
enum {
  ENGINE_IDLE = 0,              /* the phone is known, no link (also EOpen's success) */
  ENGINE_FAILED = 1,            /* the last attempt or link failed (also a bad EConnectAddress) */
  ENGINE_CONNECTING = 2,        /* a link was started */
  ENGINE_STREAMING = 3,         /* the phone sends pictures and sound */
  ENGINE_PASSCODE_REQUIRED = 4  /* the phone wants its passcode: see ESetPasscode */
};

/* EOpen's results other than 0, reported through the status callback. Each means the slot
   has no working virtual device and stays stopped until EUninitialize; tell the user to
   install or start the virtual camera and microphone (the device folder is
   $TOVEK_DEVICE_DIR, else $XDG_RUNTIME_DIR/tovek/devices). */
enum {
  ENGINE_OPEN_NO_MICROPHONE = -1,        /* the slot's virtual microphone was not found */
  ENGINE_OPEN_MICROPHONE_SILENT = -2,    /* the microphone did not answer its status query */
  ENGINE_OPEN_NO_CAMERA = -3,            /* the slot's virtual camera was not found */
  ENGINE_OPEN_CAMERA_SILENT = -4,        /* the camera did not answer its status query */
  ENGINE_OPEN_DEVICE_NOT_READY = -5,     /* microphone not ready, or an unknown camera protocol */
  ENGINE_OPEN_CAMERA_TOO_OLD = -6        /* the camera speaks a protocol older than 2 */
};

/* ---- Slots ---- */

/* Creates slots 0 to count-1 (at most 4; count itself is told to the phones) with no callbacks
   installed, and stores the status callback for all slots. Slot 0 starts watching USB for
   phones at once. Call it once per process: a second call while slots exist is refused and
   does nothing (end every slot first). */
ENGINE_EXPORT void EInitialize(int32_t count, EngineStatusCallback statusCallback);
/* Ends the slot: clears its callbacks, stops its threads and links, releases its devices;
   returns when all of that is done. Ending slot 0 ends the watchers all slots share, and
   ending any slot forgets every slot's known phones (they reappear as they are found again).
   An ended slot cannot be opened again. Not from inside the slot's own callbacks (see above). */
ENGINE_EXPORT void EUninitialize(uint32_t index);
/* Opens the next slot in the order 0, 1, 2, 3 (a slot is never opened twice, also not after
   EUninitialize): sets up its virtual camera and microphone, starts looking for phones and
   reports the result through the status callback on this thread (0, or an ENGINE_OPEN_*
   value). Returns the index of the slot it tried to open, also when opening failed, or -1
   when there is no next slot (four were opened, or the next one was ended or never made). */
ENGINE_EXPORT int32_t EOpen(void);
/* Installs the slot's ten callbacks (any may be NULL: that report is then dropped, and
   onChooseResolution counts as returning 0). */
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
/* Installs the slot's passcode query (NULL: passcode requests stay unanswered). */
ENGINE_EXPORT void SetIdleCallback(uint32_t index, EnginePasscodeQueryCallback onPasscodeQuery);

/* ---- Choosing phones ---- */

/* Asks the slot to stream the phone whose idText (from onPhoneListItem) equals the text; it
   leaves any other slot that streams that phone. Returns at once; a text that matches no
   phone, or a phone that is connecting or waits for its passcode, does nothing. */
ENGINE_EXPORT void ESelectPhone(uint32_t index, const char* idText);
/* The passcode flow: the phone asks (onPasscodeQuery, status ENGINE_PASSCODE_REQUIRED); the
   host asks its user and calls ESetPasscode with the phone's 16-byte id and the passcode. The
   result is the hash to store and return from every later onPasscodeQuery for that phone (the
   library keeps no copy); the phone is set back to ENGINE_IDLE without a status report and
   every slot looks for a phone again, so the phone reconnects and is asked once more.
   Returns 0 without slot 0. */
ENGINE_EXPORT uint64_t ESetPasscode(const uint8_t* phoneId16, const char* passcode);
/* Marks the slot the host shows: only it feeds the preview, and it asks the phone for a larger
   picture while no application uses its camera. */
ENGINE_EXPORT void ESetActiveIdx(uint32_t index);
/* 1 blanks the picture of every slot's camera, 0 shows it again. */
ENGINE_EXPORT void ESetBlank(uint8_t blank);
/* Sets the slot's resolution index (see EngineChooseResolutionCallback) and tells the phone. */
ENGINE_EXPORT void ESetVideoFormat(uint32_t index, int32_t resolutionIndex);
/* Lets the network browse for phones restart again (up to ten more restarts), so that phones
   that appeared meanwhile are found. */
ENGINE_EXPORT void ERefresh(void);

/* ---- Controls sent to the phone the slot streams (dropped when it streams none) ---- */

ENGINE_EXPORT void EFocus(uint32_t index, float x, float y, uint8_t flag);
ENGINE_EXPORT void EFocusDistance(uint32_t index, int32_t a, float b);
/* Codes 2, 3, 5, 10 send 0; 4, 6, 9, 14 the value; 7 and 8 the value / 10000 as a float (7: a
   negative value sends -1.0); 11 sends 2; other codes send nothing. */
ENGINE_EXPORT void ButtonEvent(uint32_t index, int32_t code, int32_t value);

/* ---- Beyond the original set ---- */

/* Connects the slot to the phone at "host", "host:streamport" or "host:streamport/infoport"
   (an IPv4 literal, a host name such as "localhost" or "phone.local", an IPv6 literal bare or
   as "[v6]:streamport/infoport"; ports default to 4699 and 4697), for networks that do not
   carry the phone's announcements or a phone behind port forwarding. Returns at once: the
   name is resolved and each of its addresses asked in turn on another thread. A text that is
   not an address is reported as ENGINE_FAILED on this thread; no announcement within 2 s on
   any address as ENGINE_FAILED from that thread; success as ENGINE_CONNECTING. The library's
   log says which. EUninitialize waits for a name lookup in progress (the system resolver
   bounds it). */
ENGINE_EXPORT void EConnectAddress(uint32_t index, const char* address);

/* Diagnostics: one line per state change or failure, with its reason. The callback gets every
   line of every slot, from whichever thread met the event (the host's or a library thread),
   possibly from several at once; text is valid during the call only, is UTF-8 (whatever is
   not, and every control or line-breaking character, comes as '?') and has no line end. NULL
   removes the callback; a line being delivered while the callback is changed may still reach
   the old one, so keep what it uses alive until the slots are ended.
   The callback may run while the library holds its own locks, on any of its threads: from
   inside it, call only ESetLogCallback and the preview exports. Any other export called there
   is refused: it does nothing (EOpen returns -1, ESetPasscode 0) and leaves an error record.
   A line that arises inside the callback is not handed back to it.
   Without a callback, setting the environment
   variable TOVEK_LOG to error, warning, info or debug writes the lines up to that level to
   standard error as "engine: LEVEL: TEXT". The library never changes FFmpeg's process-wide
   log settings. */
enum { ENGINE_LOG_ERROR = 1, ENGINE_LOG_WARNING = 2, ENGINE_LOG_INFO = 3, ENGINE_LOG_DEBUG = 4 };
typedef void (*EngineLogCallback)(int32_t level, const char* text);
ENGINE_EXPORT void ESetLogCallback(EngineLogCallback callback);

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

/* LockRect flag. How a host reads the surface differs per platform:
   - Linux: the surface is the library's software render target; LockRect with this flag reads
     it directly.
   - Windows: the surface is a Direct3D 9Ex render target, which refuses LockRect
     (D3DERR_INVALIDCALL). Copy it into a system-memory surface of the same size and format
     (IDirect3DDevice9::CreateOffscreenPlainSurface with D3DPOOL_SYSTEMMEM) with
     GetRenderTargetData, resolving a multisampled one with StretchRect first, and lock the copy
     (tools/host/preview_access_win32.cpp does so). */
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

#if defined(_WIN32)
/* On Windows the surface is the Direct3D 9 render target itself: an IDirect3DSurface9, read
   with its own methods (d3d9.h). */
typedef struct IDirect3DSurface9 EngineSurface;
#else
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
#endif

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
