/* A host that knows the library only through its installed header. */
#include <engine/engine_api.h>

#include <stdio.h>
#include <string.h>

static int failures;
static int statusCalls;

/* A failed check is counted and the run goes on, so one run can report several failures. The
   do-while makes the macro a single statement, usable as a loop body without braces. */
#define CHECK(c)                                                   \
  do {                                                             \
    if (!(c)) {                                                    \
      fprintf(stderr, "line %d: %s failed\n", __LINE__, #c);       \
      ++failures;                                                  \
    }                                                              \
  } while (0)

static void onStatus(int32_t slot, int32_t value) {
  (void)slot;
  (void)value;
  ++statusCalls;
}

int main(void) {
  EngineSurface* s = (EngineSurface*)&failures;
  EngineSurfaceDesc d;
  EngineLockedRect locked;
  EnginePoint point = {10, 10};
  const unsigned char* row;
  uint32_t x, refs;

  EInitialize(0, onStatus);
  CHECK(EOpen() == -1);
  /* The callback registered above must not have run by this point. */
  CHECK(statusCalls == 0);

  CHECK(_Render() == ENGINE_S_OK); /* nothing to draw on yet */
  CHECK(_GetBackBufferNoRef(NULL) == ENGINE_E_POINTER);
  /* Set before the first surface exists, so that surface already has this size. */
  CHECK(_SetSize(320, 240) == ENGINE_S_OK);
  CHECK(_SetAdapter(point) == ENGINE_S_OK);
  CHECK(_GetBackBufferNoRef(&s) == ENGINE_S_OK);
  CHECK(s != NULL);
  if (s != NULL) {
    CHECK(s->lpVtbl->GetDesc(s, &d) == ENGINE_S_OK);
    CHECK(d.width == 320 && d.height == 240 && d.format == ENGINE_FORMAT_X8R8G8B8);
    CHECK(_Render() == ENGINE_S_OK);
    CHECK(s->lpVtbl->LockRect(s, &locked, NULL, ENGINE_LOCK_READONLY) == ENGINE_S_OK);
    CHECK(locked.pitch >= 320 * 4);
    /* Row 239 is the last of 240, so this also shows that the pitch holds for the whole height.
       The fourth byte of each pixel is unused in X8R8G8B8 and is not compared. */
    row = (const unsigned char*)locked.bits + (size_t)locked.pitch * 239;
    for (x = 0; x < 320; ++x) CHECK(row[4 * x] == 0 && row[4 * x + 1] == 0 && row[4 * x + 2] == 0);
    CHECK(s->lpVtbl->UnlockRect(s) == ENGINE_S_OK);
    refs = s->lpVtbl->AddRef(s);
    /* AddRef returns the new count, at least 2 because the library holds a reference of its own. */
    CHECK(refs >= 2 && s->lpVtbl->Release(s) == refs - 1);
  }
  CHECK(_SetAlpha(1) == ENGINE_S_OK);
  CHECK(_SetNumDesiredSamples(4) == ENGINE_S_OK);
  /* The alpha change needs another format, so the surface has to be asked for again. */
  CHECK(_GetBackBufferNoRef(&s) == ENGINE_S_OK && s != NULL);
  if (s != NULL) {
    CHECK(s->lpVtbl->GetDesc(s, &d) == ENGINE_S_OK);
    CHECK(d.format == ENGINE_FORMAT_A8R8G8B8);
  }
  /* A repeated destroy and the calls after it must all return normally. */
  _Destroy();
  _Destroy();
  ESetActiveIdx(0);
  ERefresh();
  EUninitialize(0);
  if (failures == 0) printf("installed host: ok\n");
  return failures == 0 ? 0 : 1;
}
