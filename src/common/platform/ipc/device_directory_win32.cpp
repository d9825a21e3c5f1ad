/*
 * Answers the device questions from the system's capture category instead of a folder, so the
 * folder functions give fixed replies. Listing walks the category's monikers and reads two texts
 * from each one's property bag, converted to UTF-8. A path lookup makes a fresh listing and
 * searches it, so it needs COM on the calling thread just as listing does.
 */
#include "common/platform/ipc/device_directory.h"

#include <initguid.h>
#include <windows.h>
#include <dshow.h>
#include <ks.h>
#include <ksmedia.h>

#include <algorithm>

namespace engine {
namespace {

std::string narrow(const wchar_t* text) {
  if (text == nullptr) return {};
  // With length -1 the count includes the terminating zero: "abc" gives 4 and is cut back to 3
  // below. A count of 1 is an empty text and 0 a failure; both return empty.
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(size_t(n - 1));
  return out;
}

// On failure out keeps its old value. The text is converted before VariantClear, which frees the
// string it came from.
bool readText(IPropertyBag* bag, const wchar_t* name, std::string& out) {
  VARIANT value;
  VariantInit(&value);
  bool ok = SUCCEEDED(bag->Read(name, &value, nullptr)) && value.vt == VT_BSTR;
  if (ok) out = narrow(value.bstrVal);
  VariantClear(&value);
  return ok;
}

}  // namespace

// Devices are found through the system's device enumerator, not a folder.
std::string deviceDirectory() { return {}; }
bool makeDeviceDirectory(std::string* reason) {
  if (reason != nullptr) *reason = "devices are not found through a folder here";
  return false;
}
// The system's device enumerator holds its own access rules.
bool deviceDirectoryTrusted(std::string& reason) {
  reason.clear();
  return true;
}

// The capture category, through the system device enumerator. COM must already be set up on
// the calling thread: the library never initialises it.
DeviceListStatus listDevices(std::vector<DeviceEntry>& out, std::string*) {
  out.clear();
  ICreateDevEnum* devices = nullptr;
  if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER,
                              IID_ICreateDevEnum, reinterpret_cast<void**>(&devices))))
    return DeviceListStatus::NoDirectory;
  IEnumMoniker* monikers = nullptr;
  HRESULT hr = devices->CreateClassEnumerator(KSCATEGORY_CAPTURE, &monikers, 0);
  devices->Release();
  // An empty category answers S_FALSE, which SUCCEEDED would accept, so the test is for S_OK
  // itself.
  if (hr != S_OK || monikers == nullptr) return DeviceListStatus::EmptyCategory;
  IMoniker* moniker = nullptr;
  while (monikers->Next(1, &moniker, nullptr) == S_OK) {
    IPropertyBag* bag = nullptr;
    if (SUCCEEDED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag,
                                         reinterpret_cast<void**>(&bag)))) {
      DeviceEntry entry;
      if (readText(bag, L"FriendlyName", entry.friendlyName)) {
        // The result is not checked: a device without a path is still listed, with devicePath
        // empty.
        readText(bag, L"DevicePath", entry.devicePath);
        out.push_back(std::move(entry));
      }
      bag->Release();
    }
    moniker->Release();
  }
  monikers->Release();
  return out.empty() ? DeviceListStatus::EmptyCategory : DeviceListStatus::Listed;
}

std::string devicePathFor(const std::string& friendlyName) {
  std::vector<DeviceEntry> entries;
  listDevices(entries);
  // With two devices of the same name the first one enumerated wins. A failed listing leaves
  // entries empty and so ends as not found.
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const DeviceEntry& e) { return e.friendlyName == friendlyName; });
  return it == entries.end() ? std::string() : it->devicePath;
}

}  // namespace engine
