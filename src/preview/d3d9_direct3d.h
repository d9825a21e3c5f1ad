#pragma once
// The Direct3D 9 objects behind the layer's classes on Windows. Every SoftDirect3D and SoftDevice
// made there is one of these.

#include <windows.h>
#include <d3d9.h>

#include "preview/d3d9_device.h"
#include "preview/preview_window.h"

namespace engine {

class NativeDirect3D : public SoftDirect3DEx {
 public:
  // Takes over the references; ex is null for a plain Direct3D 9 object.
  NativeDirect3D(IDirect3D9* d3d, IDirect3D9Ex* ex)
      : SoftDirect3DEx(SoftD3dConfig{}), d3d(d3d), ex(ex) {}
  ~NativeDirect3D() override;
  IDirect3D9* const d3d;
  IDirect3D9Ex* const ex;
};

class NativeDevice : public SoftDeviceEx {
 public:
  NativeDevice(uint32_t adapter, uint32_t behaviour, IDirect3DDevice9* device,
               IDirect3DDevice9Ex* ex)
      : SoftDeviceEx(adapter, behaviour, 0), device(device), ex(ex) {}
  ~NativeDevice() override;
  IDirect3DDevice9* const device;
  IDirect3DDevice9Ex* const ex;
};

inline const NativeDirect3D& native(const SoftDirect3D* d3d) {
  return *static_cast<const NativeDirect3D*>(d3d);
}
inline const NativeDevice& native(const SoftDevice* device) {
  return *static_cast<const NativeDevice*>(device);
}

// Null for a null window.
HWND windowHandle(SoftWindow* window);

}  // namespace engine
