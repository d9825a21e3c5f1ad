// The layer's hidden windows on Windows: the system's own windows, whose messages go to the
// registered procedures.

#include <mutex>
#include <string>
#include <vector>

#include "preview/d3d9_direct3d.h"

namespace engine {

class SoftWindow {
 public:
  SoftWindow(HWND hwnd, WindowProcedure procedure) : hwnd(hwnd), procedure(procedure) {}
  const HWND hwnd;
  const WindowProcedure procedure;
};

namespace {

struct WindowClass {
  std::string name;
  WindowProcedure procedure;
};

// The system is given dispatch as the procedure of every class registered here, so this list
// remembers which procedure belongs to each name.
std::mutex classesLock;
std::vector<WindowClass> classes;

// Takes classesLock itself, so a caller must not hold it. Null means the name is not in the list.
WindowProcedure procedureOf(const char* name) {
  std::lock_guard guard(classesLock);
  for (const WindowClass& c : classes)
    if (c.name == name) return c.procedure;
  return nullptr;
}

LRESULT CALLBACK dispatch(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // The user data is null while CreateWindowExA sends its first messages and again once
  // destroyWindow has cleared it; such messages get the system's default handling.
  auto* w = reinterpret_cast<SoftWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (w != nullptr) return w->procedure(w, message, wParam, lParam);
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

// Looks the module up by the address of dispatch, which finds the library holding this code even
// when that is not the program itself. The reference count is left alone, so nothing has to be
// released.
HINSTANCE thisModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                         GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&dispatch), &module);
  return module;
}

}  // namespace

HWND windowHandle(SoftWindow* window) { return window ? window->hwnd : nullptr; }

bool registerWindowClass(const char* name, uint32_t classStyle, WindowProcedure procedure) {
  if (name == nullptr || procedure == nullptr || procedureOf(name) != nullptr) return false;
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.style = classStyle;
  wc.lpfnWndProc = dispatch;
  wc.hInstance = thisModule();
  wc.lpszClassName = name;
  if (RegisterClassExA(&wc) == 0) return false;
  std::lock_guard guard(classesLock);
  classes.push_back({name, procedure});
  return true;
}

bool unregisterWindowClass(const char* name) {
  // The system refuses while a window of the class exists; the list entry then stays, in step with
  // the registration.
  if (name == nullptr || UnregisterClassA(name, thisModule()) == 0) return false;
  std::lock_guard guard(classesLock);
  std::erase_if(classes, [&](const WindowClass& c) { return c.name == name; });
  return true;
}

SoftWindow* createHiddenWindow(const char* className, uint32_t style) {
  if (className == nullptr) return nullptr;
  WindowProcedure procedure = procedureOf(className);
  if (procedure == nullptr) return nullptr;
  HWND hwnd = CreateWindowExA(0, className, "", style, 0, 0, 1, 1, nullptr, nullptr,
                              thisModule(), nullptr);
  if (hwnd == nullptr) return nullptr;
  auto* w = new SoftWindow(hwnd, procedure);
  SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(w));
  return w;
}

void destroyWindow(SoftWindow* window) {
  if (window == nullptr) return;
  // Cleared first because DestroyWindow sends messages before it returns, and the registered
  // procedure must not receive them for an object about to be deleted.
  SetWindowLongPtrW(window->hwnd, GWLP_USERDATA, 0);
  DestroyWindow(window->hwnd);
  delete window;
}

intptr_t defaultWindowProcedure(SoftWindow* window, uint32_t message, uintptr_t wParam,
                                intptr_t lParam) {
  return DefWindowProcW(windowHandle(window), message, wParam, lParam);
}

// Windows sends the real display change to the windows.
void softDisplayChange() {}

}  // namespace engine
