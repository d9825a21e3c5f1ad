#include "common/platform/ipc/shared_section.h"

#include <windows.h>

#include <string>

namespace engine {

// The mapping handle rides in the name buffer of the header, which this platform does not
// need: a section is named by the kernel and vanishes with its last handle.
namespace {
HANDLE& mappingOf(char* slot) { return *reinterpret_cast<HANDLE*>(slot); }
// A view keeps its section whole: no other process can shrink or remove it, so a section is
// lost here only when given up on purpose. The mark rides in the unused guard index.
constexpr int kAbandoned = -2;
}  // namespace

SharedSection::~SharedSection() { close(); }

bool SharedSection::open(std::string_view name, size_t size) { return openImpl(name, size, true, false); }
bool SharedSection::openExisting(std::string_view name, size_t size) { return openImpl(name, size, false, false); }
// A section's size is fixed when it is made: nothing to grow.
bool SharedSection::openWhole(std::string_view name, size_t size) { return openImpl(name, size, true, false); }

bool SharedSection::openImpl(std::string_view name, size_t size, bool mayCreate, bool) {
  close();
  if (size == 0 || name.empty()) return false;
  std::string kernelName(name);
  HANDLE mapping = nullptr;
  bool created = false;
  if (mayCreate) {
    // Page-file backed, default security. A "Global\" name needs a privilege that a plain
    // user may lack: the failure sends the caller down its other path.
    uint64_t size64 = size;
    mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, DWORD(size64 >> 32),
                                 DWORD(size64), kernelName.c_str());
    if (mapping != nullptr) created = GetLastError() != ERROR_ALREADY_EXISTS;
  } else {
    mapping = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, kernelName.c_str());
  }
  if (mapping == nullptr) return false;
  void* view = MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, size);
  if (view == nullptr) {
    CloseHandle(mapping);
    return false;
  }
  // Someone else's section must be at least as large as asked.
  MEMORY_BASIC_INFORMATION info{};
  if (!created && (VirtualQuery(view, &info, sizeof info) == 0 || info.RegionSize < size)) {
    UnmapViewOfFile(view);
    CloseHandle(mapping);
    return false;
  }
  data_ = static_cast<uint8_t*>(view);
  size_ = size;
  created_ = created;
  keepName_ = false;
  mappingOf(posixName_) = mapping;
  return true;
}

void SharedSection::close() {
  if (data_ == nullptr) return;
  UnmapViewOfFile(data_);
  CloseHandle(mappingOf(posixName_));
  mappingOf(posixName_) = nullptr;
  data_ = nullptr;
  size_ = 0;
  created_ = false;
  guardIndex_ = -1;
}

bool SharedSection::lost() const { return data_ != nullptr && guardIndex_ == kAbandoned; }

bool SharedSection::check() { return data_ != nullptr && !lost(); }

bool SharedSection::reattach() {
  if (data_ == nullptr) return false;
  guardIndex_ = -1;  // the view still holds the same section
  return true;
}

// Nobody can shrink a section here: the view always holds it.
bool SharedSection::restore() { return reattach(); }

void SharedSection::abandon() {
  if (data_ != nullptr) guardIndex_ = kAbandoned;
}

bool SharedSection::remove(std::string_view) { return true; }

}  // namespace engine
