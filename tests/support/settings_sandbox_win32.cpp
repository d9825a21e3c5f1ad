#include "support/settings_sandbox.h"

#include <windows.h>

namespace engine::testing_support {

namespace {
constexpr const char* kKey = "Software\\Tovek\\webcam";
// Test processes of one run share the prefix's registry: one sandbox at a time.
HANDLE gate = nullptr;
}  // namespace

SettingsSandbox::SettingsSandbox() {
  gate = CreateMutexA(nullptr, FALSE, "Local\\engine-test-settings-sandbox");
  DWORD rc = gate ? WaitForSingleObject(gate, 120000) : WAIT_FAILED;
  if (rc != WAIT_OBJECT_0 && rc != WAIT_ABANDONED) return;
  LONG deleted = RegDeleteTreeA(HKEY_CURRENT_USER, kKey);
  ready_ = deleted == ERROR_SUCCESS || deleted == ERROR_FILE_NOT_FOUND;
}

SettingsSandbox::~SettingsSandbox() {
  RegDeleteTreeA(HKEY_CURRENT_USER, kKey);
  if (gate) {
    ReleaseMutex(gate);
    CloseHandle(gate);
    gate = nullptr;
  }
}

}  // namespace engine::testing_support
