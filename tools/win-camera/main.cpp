// The camera component's side of one slot's shared section, on Windows: creates the section,
// the mutex and the event under the slot's names, acts as an application that opens the
// camera (requested size, layout, rate; consumer on or off) and reads the pictures the
// library leaves there, reporting their frame numbers.
//
//   win-camera [--slot N] [--width W --height H --layout L --rate R] [--consumer on|off]
//              [--source WxH] [--stats-interval S] [--microphone PATH] [--device PATH]
// With --device the camera is the test world's camera device at PATH instead of the section:
// the size, layout and consumer state are set there and its last picture is read back.
// Standard input takes commands, one a line: consumer on|off | size W H LAYOUT | idle | quit.
// Output lines: ready section=NAME | producer attached=0|1 |
//   stats pictures=N numbered=N last=N outoforder=N width=W height=H layout=L
//         [audio_starts=N audio_writes=N audio_bytes=N] |
//   idle anim=X0,Y0,X1,Y1 text=X0,Y0,X1,Y1 (inclusive boxes of lit pixels, "none" if dark)

#include <windows.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame_number_reader.h"
#include "idle_bands.h"
#include "output/device_contract.h"
#include "picture_format.h"

namespace {

using engine::FrameSectionView;
using engine::devices::PictureFormat;

std::mutex outputLock;

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
  std::lock_guard lock(outputLock);
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

struct Request {
  int32_t width = 0;
  int32_t height = 0;
  float rate = 30.0f;
  int32_t layout = 1;
  bool consumer = true;
};

// The kernel objects of one slot, made as the camera component makes them.
class SlotObjects {
 public:
  ~SlotObjects() {
    if (view_) UnmapViewOfFile(view_);
    for (HANDLE h : {mapping_, mutex_, event_})
      if (h) CloseHandle(h);
  }

  bool create(const engine::SlotNames& names) {
    // A Global name needs the right to create global objects; without it the section
    // lives in the session's own namespace, where the same name without the prefix leads.
    std::string global = names.section;
    std::string local = "Local\\" + global.substr(global.find('\\') + 1);
    for (const std::string& name : {global, local}) {
      mapping_ = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                    DWORD(engine::kSectionBytes), name.c_str());
      if (mapping_) {
        sectionName_ = name;
        break;
      }
      say("note section %s not created: error %lu", name.c_str(), GetLastError());
    }
    if (!mapping_) return false;
    view_ = MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, engine::kSectionBytes);
    if (!view_) return false;
    mutex_ = CreateMutexA(nullptr, FALSE, names.mutex);
    // Manual reset, unsignalled, inheritable, with a null access list (every access).
    SECURITY_DESCRIPTOR descriptor;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, TRUE};
    if (InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
        SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE))
      attributes.lpSecurityDescriptor = &descriptor;
    event_ = CreateEventA(&attributes, TRUE, FALSE, names.event);
    return mutex_ && event_;
  }

  FrameSectionView view() const { return FrameSectionView(static_cast<uint8_t*>(view_)); }
  HANDLE event() const { return event_; }
  const std::string& sectionName() const { return sectionName_; }

 private:
  HANDLE mapping_ = nullptr;
  void* view_ = nullptr;
  HANDLE mutex_ = nullptr;
  HANDLE event_ = nullptr;
  std::string sectionName_;
};

PictureFormat formatFor(const Request& r) {
  // With no size requested the library starts at 640 x 360 YUY2.
  if (r.width == 0) return engine::devices::pictureFormatFor(640, 360, 1);
  return engine::devices::pictureFormatFor(r.width, r.height, r.layout);
}

void publish(const FrameSectionView& v, const Request& r) {
  v.setRequested(r.width, r.height, r.rate, r.layout);
  v.setConsumerState(r.consumer ? engine::kConsumerStreaming : 0);
}

// The test world's devices tell what they were given through codes of their own.
constexpr DWORD kMicrophoneCounts = 0x222800;
constexpr DWORD kCameraSet = 0x222808;
constexpr DWORD kCameraTake = 0x22280C;

// The camera device's format: no size means 640 x 360; any nonzero layout is YUY2.
PictureFormat deviceFormatFor(const Request& r) {
  if (r.width == 0 || r.height == 0) return engine::devices::pictureFormatFor(640, 360, r.layout != 0 ? 1 : 0);
  return engine::devices::pictureFormatFor(r.width, r.height, r.layout != 0 ? 1 : 0);
}

bool setDevice(HANDLE device, const Request& r) {
  DWORD words[4] = {DWORD(r.width), DWORD(r.height), DWORD(r.layout), r.consumer ? 1u : 0u}, got = 0;
  return DeviceIoControl(device, kCameraSet, words, sizeof words, nullptr, 0, &got, nullptr) != 0;
}

std::string microphoneCounts(HANDLE device) {
  DWORD counts[4] = {}, got = 0;
  if (device == INVALID_HANDLE_VALUE ||
      !DeviceIoControl(device, kMicrophoneCounts, nullptr, 0, counts, sizeof counts, &got, nullptr) ||
      got != sizeof counts)
    return "";
  unsigned long long bytes = counts[2] | (unsigned long long)counts[3] << 32;
  return " audio_starts=" + std::to_string(counts[0]) + " audio_writes=" + std::to_string(counts[1]) +
         " audio_bytes=" + std::to_string(bytes);
}

bool parseSize(const std::string& text, int32_t& w, int32_t& h) {
  return std::sscanf(text.c_str(), "%dx%d", &w, &h) == 2 && w > 0 && h > 0;
}

HANDLE openDevice(const std::string& path) {
  return CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

int runDevice(const std::string& path, Request request, const engine::vdev::FrameNumberReader& reader,
              double statsInterval, const std::string& microphonePath) {
  HANDLE device = openDevice(path);
  if (device == INVALID_HANDLE_VALUE || !setDevice(device, request)) {
    say("error camera device %s: %lu", path.c_str(), GetLastError());
    return 1;
  }
  HANDLE microphone = microphonePath.empty() ? INVALID_HANDLE_VALUE : openDevice(microphonePath);
  say("ready device=%s", path.c_str());
  std::vector<uint8_t> taken(8 + engine::kFramePixelBytes);
  PictureFormat format = deviceFormatFor(request);
  uint32_t seen = 0;
  long long pictures = 0, numbered = 0, outOfOrder = 0, last = -1;
  std::atomic<bool> running{true};
  std::mutex requestLock;
  Request wanted = request;
  std::thread commands([&] {
    std::string line;
    while (running && std::getline(std::cin, line)) {
      char word[16] = {};
      int32_t w = 0, h = 0, l = 0;
      std::lock_guard lock(requestLock);
      if (std::sscanf(line.c_str(), "consumer %15s", word) == 1) wanted.consumer = std::strcmp(word, "off") != 0;
      else if (std::sscanf(line.c_str(), "size %d %d %d", &w, &h, &l) == 3) wanted.width = w, wanted.height = h, wanted.layout = l;
      else if (line == "quit") break;
      else if (!line.empty()) say("error unknown command \"%s\"", line.c_str());
    }
    running = false;
  });
  Request published = request;
  ULONGLONG nextStats = GetTickCount64();
  while (running) {
    Sleep(5);
    {
      std::lock_guard lock(requestLock);
      if (std::memcmp(&wanted, &published, sizeof wanted) != 0) {
        published = wanted;
        setDevice(device, published);
        format = deviceFormatFor(published);
      }
    }
    DWORD got = 0;
    if (DeviceIoControl(device, kCameraTake, nullptr, 0, taken.data(), DWORD(taken.size()), &got, nullptr) && got >= 8) {
      uint32_t count = 0, length = 0;
      std::memcpy(&count, taken.data(), 4);
      std::memcpy(&length, taken.data() + 4, 4);
      if (count != seen && length <= got - 8) {
        seen = count;
        ++pictures;
        if (auto n = reader.read(taken.data() + 8, length, format)) {
          ++numbered;
          if (last >= 0 && (long long)*n <= last) ++outOfOrder;
          last = (long long)*n;
        }
      }
    }
    ULONGLONG now = GetTickCount64();
    if (now >= nextStats) {
      nextStats = now + ULONGLONG(statsInterval * 1000);
      say("stats pictures=%lld numbered=%lld last=%lld outoforder=%lld width=%d height=%d layout=%d%s", pictures,
          numbered, last, outOfOrder, format.width, format.rows, format.layout, microphoneCounts(microphone).c_str());
    }
  }
  if (commands.joinable()) commands.detach();
  say("bye");
  std::fflush(stdout);
  ExitProcess(0);
}

}  // namespace

int main(int argc, char** argv) {
  int slot = 0;
  Request request;
  double statsInterval = 0.5;
  engine::vdev::FrameNumberReader reader;
  std::string microphonePath;
  std::string devicePath;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--slot") slot = std::atoi(next().c_str());
    else if (a == "--width") request.width = std::atoi(next().c_str());
    else if (a == "--height") request.height = std::atoi(next().c_str());
    else if (a == "--layout") request.layout = std::atoi(next().c_str());
    else if (a == "--rate") request.rate = float(std::atof(next().c_str()));
    else if (a == "--consumer") request.consumer = next() != "off";
    else if (a == "--stats-interval") statsInterval = std::atof(next().c_str());
    else if (a == "--microphone") microphonePath = next();
    else if (a == "--device") devicePath = next();
    else if (a == "--source") {
      int32_t w = 0, h = 0;
      if (!parseSize(next(), w, h)) {
        std::fprintf(stderr, "win-camera: --source wants WxH\n");
        return 2;
      }
      reader.setSource(w, h);
    } else {
      std::fprintf(stderr, "usage: win-camera [--slot N] [--width W --height H --layout L --rate R] "
                           "[--consumer on|off] [--source WxH] [--stats-interval S] [--microphone PATH] [--device PATH]\n");
      return 2;
    }
  }
  if (slot < 0 || slot >= engine::kSlotCount || statsInterval <= 0) {
    std::fprintf(stderr, "win-camera: slot 0 to 3, a positive interval\n");
    return 2;
  }
  if (!devicePath.empty()) return runDevice(devicePath, request, reader, statsInterval, microphonePath);
  SlotObjects objects;
  if (!objects.create(engine::kSlotNames[size_t(slot)])) {
    say("error slot objects not created: %lu", GetLastError());
    return 1;
  }
  HANDLE microphone = INVALID_HANDLE_VALUE;
  if (!microphonePath.empty()) {
    microphone = CreateFileA(microphonePath.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                             nullptr);
    if (microphone == INVALID_HANDLE_VALUE) say("note microphone %s not opened: %lu", microphonePath.c_str(), GetLastError());
  }
  FrameSectionView view = objects.view();
  // Hidden from the library until every field is in place.
  view.setVersion(0);
  view.buffer(0).setReady(false);
  view.buffer(1).setReady(false);
  std::mutex requestLock;
  Request wanted = request;
  publish(view, wanted);
  view.setVersion(engine::kSectionVersion);
  say("ready section=%s", objects.sectionName().c_str());

  std::atomic<bool> running{true};
  std::atomic<bool> idleAsked{false};
  std::thread commands([&] {
    std::string line;
    while (running && std::getline(std::cin, line)) {
      char word[16] = {};
      int32_t w = 0, h = 0, l = 0;
      std::lock_guard lock(requestLock);
      if (std::sscanf(line.c_str(), "consumer %15s", word) == 1) wanted.consumer = std::strcmp(word, "off") != 0;
      else if (std::sscanf(line.c_str(), "size %d %d %d", &w, &h, &l) == 3) wanted.width = w, wanted.height = h, wanted.layout = l;
      else if (line == "idle") idleAsked = true;
      else if (line == "quit") break;
      else if (!line.empty()) say("error unknown command \"%s\"", line.c_str());
    }
    running = false;
  });

  std::vector<uint8_t> picture(engine::kFramePixelBytes);
  size_t pictureLength = 0;
  Request published = wanted;
  PictureFormat format = formatFor(published);
  long long pictures = 0, numbered = 0, outOfOrder = 0;
  long long last = -1;
  int producer = -1;
  ULONGLONG nextStats = GetTickCount64();
  while (running) {
    WaitForSingleObject(objects.event(), 5);
    // Reset before looking, so a picture put in after the look sets it again.
    ResetEvent(objects.event());
    {
      std::lock_guard lock(requestLock);
      if (std::memcmp(&wanted, &published, sizeof wanted) != 0) {
        published = wanted;
        publish(view, published);
        format = formatFor(published);
      }
    }
    for (int round = 0; round < 2; ++round) {
      auto b0 = view.buffer(0), b1 = view.buffer(1);
      bool r0 = b0.ready(), r1 = b1.ready();
      if (!r0 && !r1) break;
      auto pick = r0 && r1 ? (b1.time() < b0.time() ? b1 : b0) : (r0 ? b0 : b1);
      pictureLength = engine::devices::pictureBytes(format);
      if (pictureLength == 0 || pictureLength > picture.size()) pictureLength = picture.size();
      std::memcpy(picture.data(), pick.pixels(), pictureLength);
      pick.setReady(false);
      ++pictures;
      if (auto n = reader.read(picture.data(), pictureLength, format)) {
        ++numbered;
        if (last >= 0 && (long long)*n <= last) ++outOfOrder;
        last = (long long)*n;
      }
    }
    int attached = view.producerAttached() ? 1 : 0;
    if (attached != producer) {
      producer = attached;
      say("producer attached=%d", attached);
    }
    if (idleAsked.exchange(false)) {
      if (pictureLength == 0) {
        say("idle none");
      } else {
        IdleBands bands = findIdleBands(picture.data(), pictureLength, format);
        say("idle anim=%s text=%s", bands.animation.text().c_str(), bands.text.text().c_str());
      }
    }
    ULONGLONG now = GetTickCount64();
    if (now >= nextStats) {
      nextStats = now + ULONGLONG(statsInterval * 1000);
      say("stats pictures=%lld numbered=%lld last=%lld outoforder=%lld width=%d height=%d layout=%d%s", pictures,
          numbered, last, outOfOrder, format.width, format.rows, format.layout, microphoneCounts(microphone).c_str());
    }
  }
  view.setConsumerState(0);
  view.setVersion(0);
  // The reader thread may still wait for a line that will not come.
  if (commands.joinable()) commands.detach();
  say("bye");
  std::fflush(stdout);
  ExitProcess(0);
}
