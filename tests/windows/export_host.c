/* Loads engine.dll the way a Windows host does and looks up every export by name.
   export_host <path of engine.dll>; exit status 0 when every name is found. */
#include <stdint.h>
#include <stdio.h>
#include <windows.h>

static const char* const kExports[] = {
    "EInitialize", "EUninitialize", "EOpen", "SetCallback", "SetIdleCallback", "ESelectPhone",
    "ESetPasscode", "ESetActiveIdx", "ESetBlank", "ESetVideoFormat", "ERefresh", "EFocus",
    "EFocusDistance", "ButtonEvent", "EConnectAddress", "ESetLogCallback",
    "_SetSize@8", "_SetAlpha@4", "_SetNumDesiredSamples@4", "_SetAdapter@8",
    "_GetBackBufferNoRef@4", "_Render@0", "_Destroy@0"};

/* Names a host must not find: the preview functions go by their decorated names only. */
static const char* const kAbsent[] = {"_SetSize", "SetSize", "_Render", "Render", "_Destroy"};

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  HMODULE dll = LoadLibraryA(argv[1]);
  if (dll == NULL) {
    printf("LoadLibrary failed: %lu\n", (unsigned long)GetLastError());
    return 1;
  }
  int missing = 0;
  for (size_t i = 0; i < sizeof kExports / sizeof kExports[0]; ++i) {
    if (GetProcAddress(dll, kExports[i]) == NULL) {
      printf("missing export %s\n", kExports[i]);
      ++missing;
    }
  }
  for (size_t i = 0; i < sizeof kAbsent / sizeof kAbsent[0]; ++i) {
    if (GetProcAddress(dll, kAbsent[i]) != NULL) {
      printf("unexpected export %s\n", kAbsent[i]);
      ++missing;
    }
  }
  /* The preview functions are stdcall: a call through the decorated name returns cleanly
     (a wrong convention would unbalance the stack at once). */
  typedef int32_t(__stdcall * SetSize)(uint32_t, uint32_t);
  typedef void(__stdcall * Destroy)(void);
  SetSize setSize = (SetSize)(void*)GetProcAddress(dll, "_SetSize@8");
  Destroy destroy = (Destroy)(void*)GetProcAddress(dll, "_Destroy@0");
  if (setSize && destroy) {
    int32_t rc = setSize(64, 48);
    destroy();
    if (rc != 0) {
      printf("_SetSize@8 returned %ld\n", (long)rc);
      ++missing;
    }
  }
  FreeLibrary(dll);
  return missing == 0 ? 0 : 1;
}
