// The software layer's hidden windows (Linux): classes and windows kept in a table, and
// the display change delivered to each window's procedure.

#include "preview/preview_window.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace engine {

// The name and procedure are copied from the registered class at creation and never change, so
// using a window needs no further class lookup.
class SoftWindow {
 public:
  SoftWindow(std::string className, WindowProcedure procedure, uint32_t style)
      : className(std::move(className)), procedure(procedure), style(style) {}
  const std::string className;
  const WindowProcedure procedure;
  const uint32_t style;
};

namespace {

struct WindowClass {
  std::string name;
  uint32_t style;
  WindowProcedure procedure;
};

// One lock guards both lists. Windows are held by pointer, so the address createHiddenWindow hands
// out stays valid while the vector grows or other windows are erased.
struct WindowSystem {
  std::mutex lock;
  std::vector<WindowClass> classes;
  std::vector<std::unique_ptr<SoftWindow>> windows;
};

WindowSystem& windowSystem() {
  static WindowSystem system;
  return system;
}

}  // namespace

bool registerWindowClass(const char* name, uint32_t classStyle, WindowProcedure procedure) {
  if (name == nullptr || procedure == nullptr) return false;
  WindowSystem& ws = windowSystem();
  std::lock_guard guard(ws.lock);
  for (const WindowClass& c : ws.classes)
    if (c.name == name) return false;
  ws.classes.push_back({name, classStyle, procedure});
  return true;
}

bool unregisterWindowClass(const char* name) {
  if (name == nullptr) return false;
  WindowSystem& ws = windowSystem();
  std::lock_guard guard(ws.lock);
  // This check and the erase below share one hold of the lock, so no window of the class can
  // appear between them.
  for (const auto& w : ws.windows)
    if (w->className == name) return false;
  auto it = std::find_if(ws.classes.begin(), ws.classes.end(),
                         [&](const WindowClass& c) { return c.name == name; });
  if (it == ws.classes.end()) return false;
  ws.classes.erase(it);
  return true;
}

SoftWindow* createHiddenWindow(const char* className, uint32_t style) {
  if (className == nullptr) return nullptr;
  WindowSystem& ws = windowSystem();
  std::lock_guard guard(ws.lock);
  for (const WindowClass& c : ws.classes) {
    if (c.name != className) continue;
    ws.windows.push_back(std::make_unique<SoftWindow>(c.name, c.procedure, style));
    return ws.windows.back().get();
  }
  return nullptr;
}

// The table owns the window, so erasing its entry deletes it. A null pointer matches no entry and
// changes nothing.
void destroyWindow(SoftWindow* window) {
  WindowSystem& ws = windowSystem();
  std::lock_guard guard(ws.lock);
  std::erase_if(ws.windows, [&](const auto& w) { return w.get() == window; });
}

intptr_t defaultWindowProcedure(SoftWindow*, uint32_t, uintptr_t, intptr_t) { return 0; }

void softDisplayChange() {
  WindowSystem& ws = windowSystem();
  std::lock_guard guard(ws.lock);
  // The lock stays held while the procedures run. It is not recursive, so a procedure that created
  // or destroyed a window would lock it twice on the same thread.
  for (const auto& w : ws.windows) w->procedure(w.get(), kDisplayChangeMessage, 32, 0);
}

}  // namespace engine
