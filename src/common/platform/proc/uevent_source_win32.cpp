#include "common/platform/proc/uevent_source.h"

#include <windows.h>
#include <dbt.h>

#include <mutex>

#include "common/platform/proc/device_window_win32.h"

namespace engine {
namespace {

constexpr GUID kUsbDeviceInterface = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
constexpr wchar_t kClassName[] = L"szAppNamee";

LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM w, LPARAM l) {
  switch (message) {
    case WM_QUERYENDSESSION:
      if (l == 0 || (static_cast<unsigned long>(l) & ENDSESSION_LOGOFF) != 0)
        device_window::sessionEnding.store(true);
      break;
    case WM_DEVICECHANGE:
      if (w == DBT_DEVICEARRIVAL) device_window::arrivals.fetch_add(1);
      if (w == DBT_DEVICEREMOVECOMPLETE) device_window::removals.fetch_add(1);
      break;
    case WM_POWERBROADCAST:
      if (w == PBT_APMRESUMEAUTOMATIC) device_window::resumes.fetch_add(1);
      break;
    default:
      break;
  }
  return DefWindowProcW(window, message, w, l);
}

// The instance of the module this code is in (engine.dll, or the program it is linked into).
// The class belongs to it, so it goes with the library, and a library loaded again registers
// the class afresh instead of finding one that points into code no longer mapped.
HINSTANCE thisModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&windowProcedure), &module);
  return module;
}

// Registering and making a window, and unregistering, exclude each other: the class stays
// registered while any window of it lives.
std::mutex classLock;

// Fails harmlessly while another thread's window still uses the class.
void releaseClass() {
  std::lock_guard guard(classLock);
  UnregisterClassW(kClassName, thisModule());
}

// A hidden top-level window (message-only windows miss broadcasts), made on the thread that
// dispatches its messages.
struct HiddenWindow {
  HWND window = nullptr;
  HDEVNOTIFY notification = nullptr;

  HiddenWindow() {
    HINSTANCE module = thisModule();
    {
      std::lock_guard guard(classLock);
      WNDCLASSW windowClass{};
      windowClass.style = CS_HREDRAW | CS_VREDRAW;
      windowClass.lpfnWndProc = windowProcedure;
      windowClass.hInstance = module;
      windowClass.lpszClassName = kClassName;
      RegisterClassW(&windowClass);  // fails harmlessly when another thread's source registered it
      window = CreateWindowExW(0, kClassName, nullptr, WS_OVERLAPPEDWINDOW, 0, 0, 0, 0, nullptr,
                               nullptr, module, nullptr);
    }
    if (window == nullptr) return;
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = 32;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = kUsbDeviceInterface;
    notification = RegisterDeviceNotificationW(window, &filter, 0);
  }
  ~HiddenWindow() {
    if (notification) UnregisterDeviceNotification(notification);
    if (window) DestroyWindow(window);
    releaseClass();
  }
};

void dispatchMessages() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

// The source made on one thread may be read on another: the window belongs to the reader.
thread_local HiddenWindow* threadWindow = nullptr;

}  // namespace

std::unique_ptr<UeventSource> UeventSource::create() {
  return std::unique_ptr<UeventSource>(new UeventSource(0));
}

// Once the reading thread has ended, its window has gone too, and the class goes with the last
// window (while one lives, unregistering fails harmlessly).
UeventSource::~UeventSource() { releaseClass(); }

UeventSource::Event UeventSource::next() {
  if (threadWindow == nullptr) {
    static thread_local HiddenWindow window;
    threadWindow = &window;
  }
  dispatchMessages();
  if (device_window::arrivals.exchange(0) > 0) return Event::Arrival;
  if (device_window::removals.exchange(0) > 0) return Event::Removal;
  return Event::None;
}

// Device announcements come as window messages, not as text.
UeventSource::Event classifyUevent(const char*, size_t) { return UeventSource::Event::None; }

bool systemSessionEnding() { return device_window::sessionEnding.load(); }

}  // namespace engine
