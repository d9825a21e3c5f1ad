#pragma once
// Result codes of the presenter and its software graphics layer: the Direct3D HRESULT values,
// so a host written for them reads ours unchanged.

#include <cstdint>

namespace engine {

using HResult = int32_t;

constexpr HResult kOk = 0;
constexpr HResult kFail = HResult(0x80004005u);
constexpr HResult kPointer = HResult(0x80004003u);
constexpr HResult kOutOfVideoMemory = HResult(0x8876017Cu);
constexpr HResult kDeviceLost = HResult(0x88760868u);
constexpr HResult kDeviceNotReset = HResult(0x88760869u);
constexpr HResult kNotAvailable = HResult(0x8876086Au);
constexpr HResult kInvalidCall = HResult(0x8876086Cu);

constexpr bool failed(HResult hr) { return hr < 0; }

}  // namespace engine
