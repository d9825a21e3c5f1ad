#pragma once
// Hidden windows of the preview's graphics layer. They exist only to receive the display-change
// notification and to serve as the focus window of the graphics devices; nothing is ever shown.
// On Linux they are stand-ins (preview_window_soft.cpp), on Windows the system's own windows
// (preview_window_user32.cpp).

#include <cstdint>

namespace engine {

class SoftWindow;
using WindowProcedure = intptr_t (*)(SoftWindow* window, uint32_t message, uintptr_t wParam,
                                     intptr_t lParam);

constexpr uint32_t kDisplayChangeMessage = 0x007E;
constexpr uint32_t kClassStyleRedraw = 0x0001 | 0x0002;  // horizontal and vertical redraw
constexpr uint32_t kOverlappedWindowStyle = 0x00CF0000;

// False when the name is taken already.
bool registerWindowClass(const char* name, uint32_t classStyle, WindowProcedure procedure);
// False when the class is unknown or still has windows.
bool unregisterWindowClass(const char* name);
// Null when the class is unknown.
SoftWindow* createHiddenWindow(const char* className, uint32_t style);
void destroyWindow(SoftWindow* window);
intptr_t defaultWindowProcedure(SoftWindow* window, uint32_t message, uintptr_t wParam,
                                intptr_t lParam);

// Test configuration: the display mode changed; every window's procedure receives the message
// on the calling thread. Procedures must not create or destroy windows.
void softDisplayChange();

}  // namespace engine
