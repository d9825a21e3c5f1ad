#include "output/camera_output.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/platform/ipc/device_directory.h"
#include "link/error_record.h"
#include "output/camera_control_listener.h"
#include "output/idle_picture.h"
#include "output/picture_layout.h"

namespace engine {

namespace {

constexpr unsigned kFormatLockMs = 1000;
constexpr unsigned kFrameEventWaitMs = 500;
constexpr int32_t kDefaultWidth = 640;
constexpr int32_t kDefaultHeight = 360;
constexpr float kDefaultRate = 30.0f;
constexpr uint32_t kYuy2Blank = 0x306F656F;
constexpr uint8_t kBgrBlank[3] = {0x00, 0xB1, 0x40};
// The same colour in I420 (the YUY2 word's Y, U and V) and ARGB (the BGR24 bytes, opaque).
constexpr uint8_t kI420Blank[3] = {0x6F, 0x65, 0x30};
constexpr uint8_t kArgbBlank[4] = {0xFF, 0x40, 0xB1, 0x00};
constexpr uint8_t kIdleGrey = 0x80;
// Device paths are limited like the fixed-size path fields they stand for.
constexpr size_t kMaxDevicePath = 259;

// ---- process-wide device paths ----
struct DevicePaths {
  std::mutex lock;
  std::array<std::string, kSlotCount> camera;
  std::array<std::string, kSlotCount> microphone;
  EnumerationStatus status = EnumerationStatus::Enumerated;
  std::string refusal;  // why the folder was last refused, if it was
};

DevicePaths& devicePaths() {
  static DevicePaths paths;
  return paths;
}

float rateFromInterval(uint32_t interval) { return interval == 0 ? kDefaultRate : 10'000'000.0f / float(interval); }

bool rateDiffers(float a, float b) { return std::fabs(a - b) > 0.5f; }

bool formatDiffers(const CameraFormat& a, const CameraFormat& b) {
  return a.width != b.width || a.height != b.height || a.layout != b.layout || rateDiffers(a.rate, b.rate);
}

// Bytes one pixel takes in a buffer of that layout; the drawing surface and the blank picture
// always take 3.
size_t bytesPerPixel(int32_t layout) { return layout == 3 ? 4 : 3; }

void fillWords(uint8_t* p, size_t bytes, uint32_t word) {
  uint8_t w[4];
  storeU32(w, word);
  for (size_t i = 0; i + 4 <= bytes; i += 4) std::memcpy(p + i, w, 4);
}

// A bottom-up height from a camera reply; INT32_MIN has no negation and counts as no height.
int32_t flippedHeight(int32_t h) { return h == INT32_MIN ? 0 : -h; }

constexpr double kReattachSeconds = 0.5;
constexpr double kSectionCheckSeconds = 0.25;

void noteOpenFailure(int32_t code, int slot, int error) {
  std::string place = "s.C" + std::to_string(slot) + "E" + std::to_string(error) + "D" +
                      std::to_string(int(enumerationStatus()));
  writeErrorRecord(place, code);
}

// Says which device an open did not find, and why, in words the user can act on.
void logMissingDevice(int slot, const char* name, const std::string& path, int error, long long refusedPeer) {
  std::string why;
  if (!path.empty() && refusedPeer >= 0)
    why = "served by user " + std::to_string(refusedPeer) + ", not by this user";
  else if (!path.empty()) why = std::strerror(error);
  else if (enumerationStatus() == EnumerationStatus::NoEnumerator) why = "the device folder does not exist";
  else if (enumerationStatus() == EnumerationStatus::NoCategory) why = "the device folder is empty";
  else why = "no device of that name in the device folder";
  logLine(LogLevel::Error, "slot %d: virtual device \"%s\" not found: %s%s%s (device folder %s)", slot, name,
          path.empty() ? "" : path.c_str(), path.empty() ? "" : ": ", why.c_str(), deviceDirectory().c_str());
}

}  // namespace

// ---- device paths ----

std::string cameraPath(int slot) {
  if (slot < 0 || slot >= kSlotCount) return {};
  std::lock_guard<std::mutex> guard(devicePaths().lock);
  return devicePaths().camera[size_t(slot)];
}

std::string microphonePath(int slot) {
  if (slot < 0 || slot >= kSlotCount) return {};
  std::lock_guard<std::mutex> guard(devicePaths().lock);
  return devicePaths().microphone[size_t(slot)];
}

EnumerationStatus enumerationStatus() {
  std::lock_guard<std::mutex> guard(devicePaths().lock);
  return devicePaths().status;
}

void enumerateDevices() {
  std::vector<DeviceEntry> entries;
  std::string refusal;
  DeviceListStatus listed = listDevices(entries, &refusal);
  DevicePaths& paths = devicePaths();
  std::lock_guard<std::mutex> guard(paths.lock);
  // Said once for each new reason: the devices are looked for again and again while gone.
  if (refusal != paths.refusal && !refusal.empty())
    logLine(LogLevel::Error, "device folder refused: %s", refusal.c_str());
  paths.refusal = refusal;
  if (listed == DeviceListStatus::NoDirectory) {
    paths.status = EnumerationStatus::NoEnumerator;
    return;
  }
  if (listed == DeviceListStatus::EmptyCategory) {
    paths.status = EnumerationStatus::NoCategory;
    return;
  }
  paths.status = EnumerationStatus::Enumerated;
  for (const DeviceEntry& e : entries) {
    if (e.devicePath.size() > kMaxDevicePath) continue;  // does not fit: as if unreadable
    for (size_t s = 0; s < size_t(kSlotCount); ++s) {
      if (e.friendlyName == kSlotNames[s].cameraName) paths.camera[s] = e.devicePath;
      if (e.friendlyName == kSlotNames[s].microphoneName) paths.microphone[s] = e.devicePath;
    }
  }
}

void clearDevicePaths() {
  DevicePaths& paths = devicePaths();
  std::lock_guard<std::mutex> guard(paths.lock);
  for (auto& p : paths.camera) p.clear();
  for (auto& p : paths.microphone) p.clear();
  paths.status = EnumerationStatus::Enumerated;
}

// ---- CameraOutput ----

CameraOutput::CameraOutput(int slot, CameraControlListener* listener, std::unique_ptr<IdleSource> idle)
    : slot_(slot < 0 || slot >= kSlotCount ? 0 : slot),
      listener_(listener),
      idle_(std::move(idle)),
      localBuffers_(2 * kFrameBufferBytes),
      surface_(kFramePixelBytes),
      buffers_(localBuffers_.data(), localBuffers_.data() + kFrameBufferBytes),
      idleCache_(std::make_unique<IdleCache>()) {}

CameraOutput::~CameraOutput() { tearDown(); }

int CameraOutput::setUp() {
  const SlotNames& names = kSlotNames[size_t(slot_)];
  // Creation failures show up later as failed waits, handled like time-outs.
  formatLock_.open(names.mutex);
  frameEvent_.open(names.event);

  if (slot_ == 0) enumerateDevices();

  std::string micPath = microphonePath(slot_);
  if (micPath.empty() || !microphone_.open(micPath)) {
    logMissingDevice(slot_, names.microphoneName, micPath, microphone_.lastError(), microphone_.refusedPeer());
    noteOpenFailure(319, slot_, micPath.empty() ? ENOENT : microphone_.lastError());
    return -1;
  }
  microphone_.start(slot_);
  uint32_t micStatus = 0;
  if (!microphone_.queryStatus(micStatus)) {
    writeErrorRecord("s", 329);
    microphone_.close();
    return -2;
  }

  if (section_.open(names.section, kSectionBytes)) {
    FrameSectionView view(section_.data());
    if (view.version() == kSectionVersion) {
      view.setProducerAttached(true);
      sectionView_ = view;
      sectionPath_ = true;
      buffers_.attach(view.bufferBase(0), view.bufferBase(1));
    } else {
      section_.close();
    }
  }

  if (sectionPath_) {
    int32_t w = sectionView_.requestedWidth();
    bool requested = w != 0 &&
                     setFormat(w, sectionView_.requestedHeight(), sectionView_.requestedRate(),
                               sectionView_.requestedLayout());
    if (!requested) setFormat(kDefaultWidth, kDefaultHeight, kDefaultRate, 1);
    // The buffers start empty for this format; the rest of the section is not touched.
    clearBuffers();
    if (micStatus != 1) {
      writeErrorRecord("s", 348);
      return -5;
    }
  } else {
    std::string camPath = cameraPath(slot_);
    if (camPath.empty() || !cameraDevice_.open(camPath)) {
      logMissingDevice(slot_, names.cameraName, camPath, cameraDevice_.lastError(), cameraDevice_.refusedPeer());
      noteOpenFailure(355, slot_, camPath.empty() ? ENOENT : cameraDevice_.lastError());
      return -3;
    }
    cameraCall(kControlStart);
    uint8_t status[kCameraStatusBytes];
    if (!queryCameraStatus(status)) {
      writeErrorRecord("s", 366);
      cameraDevice_.close();
      return -4;
    }
    int32_t protocol = loadI32(status + kStatusProtocolOffset);
    if (protocol < 2) {
      writeErrorRecord("s", 372);
      return -6;
    }
    protocol2_ = protocol == 2;
    float rate = rateFromInterval(loadU32(status + kStatusIntervalOffset));
    int32_t w = loadI32(status + kStatusWidthOffset);
    int32_t h = loadI32(status + kStatusHeightOffset);
    if (w == 0 || h == 0) {
      w = kDefaultWidth;
      h = kDefaultHeight;
    }
    int32_t layout = loadI32(status + kStatusLayoutOffset) != 0 ? 1 : 0;
    if (!setFormat(w, h, rate, layout)) setFormat(kDefaultWidth, kDefaultHeight, rate, layout);
    if (micStatus != 1 || (protocol != 100 && protocol != 2)) {
      writeErrorRecord("s", 388);
      return -5;
    }
  }

  running_ = true;
  if (pacingThreadWanted_) pacingThread_ = std::thread([this] { pace(); });
  return 0;
}

void CameraOutput::tearDown() {
  if (pacingThread_.joinable()) {
    running_ = false;
    pacingThread_.join();
  }
  if (cameraDevice_.isOpen()) {
    cameraCall(kControlStop);
    cameraDevice_.close();
  }
  if (microphone_.isOpen()) {
    microphone_.stop();
    microphone_.close();
  }
  if (sectionView_) {
    sectionView_.setProducerAttached(false);
    sectionView_ = FrameSectionView();
    sectionPath_ = false;
    buffers_.attach(localBuffers_.data(), localBuffers_.data() + kFrameBufferBytes);
  }
  section_.close();
  formatLock_.close();
  frameEvent_.close();
  idle_.reset();
  idleCache_->reset();
  if (idleScaler_ != nullptr) {
    sws_freeContext(idleScaler_);
    idleScaler_ = nullptr;
  }
}

void CameraOutput::cameraCall(uint32_t code) {
  uint8_t in[8];
  storeU32(in, kCameraProtocol);
  storeI32(in + 4, slot_);
  cameraDevice_.control(code, in, sizeof in, nullptr, 0, nullptr);
}

bool CameraOutput::queryCameraStatus(uint8_t (&reply)[kCameraStatusBytes]) {
  std::memset(reply, 0, sizeof reply);
  if (!cameraDevice_.isOpen()) return false;
  uint8_t in[8];
  storeU32(in, kCameraProtocol);
  storeI32(in + 4, slot_);
  return cameraDevice_.control(kControlStatus, in, sizeof in, reply, sizeof reply, nullptr);
}

CameraFormat CameraOutput::format() const {
  std::lock_guard<std::mutex> guard(formatGuard_);
  return format_;
}

FrameBufferView CameraOutput::localBuffer(int index) const {
  return FrameBufferView(localBuffers_.data() + (index == 0 ? 0 : kFrameBufferBytes));
}

bool CameraOutput::storable(int32_t width, int32_t height, int32_t layout) {
  if (width <= 0 || height == 0 || height == INT32_MIN) return false;
  uint64_t rows = uint64_t(std::abs(int64_t(height)));
  return uint64_t(width) * rows * bytesPerPixel(layout) <= kFramePixelBytes;
}

bool CameraOutput::setFormat(int32_t width, int32_t height, float rate, int32_t layout) {
  // Sizes come from the camera side: a picture that would overrun a FrameBuffer (or the
  // drawing surface) is refused rather than stored.
  if (!storable(width, height, layout)) return false;
  if (!formatLock_.lock(kFormatLockMs)) {
    writeErrorRecord("s", 793);
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(formatGuard_);
    format_ = CameraFormat{width, height, rate, uint32_t(layout)};
  }
  formatLock_.unlock();
  // The drawing surface is allocated at its largest size once; remaking it is taking the new
  // size, which drawIdle reads from the format. Its orientation: layout 0 with a positive
  // height is top-down, every other case bottom-up.
  return true;
}

uint32_t CameraOutput::formatListSupported() const {
  return sectionView_ ? sectionView_.formatListSupported() : 0;
}

bool CameraOutput::writeFormatList(std::span<const SectionFormatEntry> formats, unsigned timeoutMs) {
  if (!formatLock_.lock(timeoutMs)) return false;
  if (sectionView_) {
    sectionView_.setFormatCount(0);
    uint32_t count = 0;
    for (const SectionFormatEntry& e : formats) {
      if (count >= kSectionMaxFormats) break;
      sectionView_.setFormat(count, e);
      sectionView_.setFormatCount(++count);
    }
  }
  formatLock_.unlock();
  return true;
}

void CameraOutput::clearBuffers() {
  // Only the current format's picture: the rest of a buffer is never read, and its pages stay
  // untouched (not resident) while the format is small.
  const CameraFormat f = format();
  const size_t bytes = pictureLayout(f.width, f.height, f.layout).bytes;
  buffers_.clear(f.layout, bytes > kFramePixelBytes ? kFramePixelBytes : bytes);
}

bool CameraOutput::claimLocal(int index) { return sectionPath_ || buffers_.claim(index); }

void CameraOutput::releaseLocal(int index) {
  if (!sectionPath_) buffers_.release(index, false);
}

bool CameraOutput::refusedBefore(const CameraFormat& wanted) const {
  return refused_ && !formatDiffers(wanted, refusedFormat_);
}

bool CameraOutput::consumerActive() {
  if (sectionPath_) return sectionView_.consumerState() == kConsumerStreaming;
  if (!cameraDevice_.isOpen()) return false;
  uint8_t status[kCameraStatusBytes];
  if (!queryCameraStatus(status)) return false;
  return loadU32(status + kStatusActiveOffset) != 0 || loadI32(status + kStatusProtocolOffset) == 2;
}

void CameraOutput::forwardControls(int32_t value, bool on) {
  if (value != lastControlValue_.load()) {
    lastControlValue_ = value;
    if (listener_ != nullptr) listener_->onControlValue(value);
  }
  if (on != lastControlSwitch_.load()) {
    lastControlSwitch_ = on;
    if (listener_ != nullptr) listener_->onControlSwitch(on);
  }
}

void CameraOutput::followRequestedFormat() {
  int32_t w = sectionView_.requestedWidth();
  int32_t h = sectionView_.requestedHeight();
  if (w == 0 || h == 0) return;
  float rate = sectionView_.requestedRate();
  int32_t layout = sectionView_.requestedLayout();
  CameraFormat f = format();
  if (w != f.width || h != f.height || uint32_t(layout) != f.layout || rateDiffers(rate, f.rate)) {
    // A refused request (too big) keeps the old format and its pictures.
    if (setFormat(w, h, rate, layout)) clearBuffers();
  }
}

void CameraOutput::deliver(const uint8_t* picture, uint32_t bytes) {
  if (bytes > kFramePixelBytes) bytes = kFramePixelBytes;
  if (sectionPath_) {
    const int index = buffers_.claimForWriting(FrameBufferPair::Pick::Older);
    if (index >= 0) {
      FrameBufferView target = buffers_.view(index);
      if (target.pixels() != picture) std::memcpy(target.pixels(), picture, bytes);
      target.setTime(float(monotonicSeconds()));
      buffers_.release(index, true);
    }
    followRequestedFormat();
    return;
  }
  // No lock is held here: the device may take its time while the decoder goes on.
  uint8_t reply[kFrameReplyBytes] = {};
  uint32_t returned = 0;
  bool ok = cameraDevice_.control(cameraFrameCode(slot_, protocol2_), picture, bytes, reply, sizeof reply,
                                  &returned);
  if (!ok || returned == 0 || loadI32(reply + kFrameReplyValidOffset) == 0) return;
  CameraFormat wanted;
  wanted.rate = rateFromInterval(loadU32(reply + kFrameReplyIntervalOffset));
  int32_t layout = loadI32(reply + kFrameReplyLayoutOffset) != 0 ? 1 : 0;
  wanted.layout = uint32_t(layout);
  wanted.width = loadI32(reply + kFrameReplyWidthOffset);
  wanted.height = loadI32(reply + kFrameReplyHeightOffset);
  if (protocol2_ && layout == 0) wanted.height = flippedHeight(wanted.height);
  if (!formatDiffers(wanted, format())) {
    refused_ = false;
  } else if (!refusedBefore(wanted)) {
    // A size that cannot be stored is refused once and the current format kept; a reply
    // without a size only empties the buffers. Either is remembered, so that a camera that
    // keeps answering so does not have the buffers cleared for every picture.
    if (wanted.width == 0 || wanted.height == 0 || !storable(wanted.width, wanted.height, layout)) {
      refused_ = true;
      refusedFormat_ = wanted;
      if (wanted.width == 0 || wanted.height == 0) clearBuffers();
    } else {
      setFormat(wanted.width, wanted.height, wanted.rate, layout);
      clearBuffers();
    }
  }
  if (returned == kFrameReplyBytes)
    forwardControls(loadI32(reply + kFrameReplyControlValueOffset),
                    loadI32(reply + kFrameReplyControlSwitchOffset) != 0);
}

void CameraOutput::watchSection() {
  if (!sectionPath_) return;
  if (!section_.lost()) {
    // A shrunk section marks itself lost at the first bus error; a removed one is only found by
    // looking at it, a system call worth making a few times a second rather than on every wake.
    const double now = monotonicSeconds();
    if (now < nextSectionCheck_) return;
    nextSectionCheck_ = now + kSectionCheckSeconds;
    if (section_.check()) return;
  }
  // The camera side shrank or removed the section: its pictures now go to private memory and
  // the consumer reads as gone. Look for the camera side's section again now and then.
  if (!sectionLost_.exchange(true))
    logLine(LogLevel::Warning, "slot %d: the camera's shared section went away; looking for it again", slot_);
  double now = monotonicSeconds();
  if (now < nextReattach_) return;
  nextReattach_ = now + kReattachSeconds;
  if (!section_.reattach()) return;
  if (sectionView_.version() != kSectionVersion) {
    section_.abandon();
    return;
  }
  clearBuffers();
  sectionView_.setProducerAttached(true);
  sectionLost_ = false;
  logLine(LogLevel::Info, "slot %d: the camera's shared section is back; pictures go to it again", slot_);
}

void CameraOutput::watchDevices() {
  const bool micGone = !microphone_.isOpen();
  const bool cameraGone = !sectionPath_ && !cameraDevice_.isOpen();
  const SlotNames& names = kSlotNames[size_t(slot_)];
  const double now = monotonicSeconds();
  if ((micGone && !microphoneGone_) || (cameraGone && !cameraGone_)) nextDeviceLook_ = now;
  if (micGone && !microphoneGone_)
    logLine(LogLevel::Warning, "slot %d: virtual device \"%s\" went away; looking for it again", slot_,
            names.microphoneName);
  if (cameraGone && !cameraGone_)
    logLine(LogLevel::Warning, "slot %d: virtual device \"%s\" went away; looking for it again", slot_,
            names.cameraName);
  microphoneGone_ = micGone;
  cameraGone_ = cameraGone;
  if ((!micGone && !cameraGone) || now < nextDeviceLook_) return;
  nextDeviceLook_ = now + kReattachSeconds;
  enumerateDevices();
  if (micGone) {
    const std::string path = microphonePath(slot_);
    if (!path.empty() && microphone_.open(path)) {
      microphone_.start(slot_);
      microphoneGone_ = false;
      logLine(LogLevel::Info, "slot %d: virtual device \"%s\" is back; sound goes to it again", slot_,
              names.microphoneName);
    }
  }
  if (cameraGone) {
    const std::string path = cameraPath(slot_);
    if (!path.empty() && cameraDevice_.open(path)) {
      cameraCall(kControlStart);
      cameraGone_ = false;
      logLine(LogLevel::Info, "slot %d: virtual device \"%s\" is back; pictures go to it again", slot_,
              names.cameraName);
    }
  }
}

void CameraOutput::pace() {
  while (running_) {
    watchSection();
    watchDevices();
    if (consumerActive()) {
      for (int i = 0; i < 20 && running_; ++i) {
        watchSection();
        watchDevices();
        // An idle picture's pacing sleep takes this pause with it.
        pauseAfterPump_ = kPumpPauseMs;
        pumpOnce();
        if (pauseAfterPump_ != 0) sleepMilliseconds(pauseAfterPump_);
      }
    } else {
      sleepMilliseconds(100);
    }
  }
}

bool CameraOutput::pumpOnce() {
  CameraFormat f = format();
  if (blank_ && !streaming_) return pumpBlank(f);
  lastFill_ = 0;
  if (!streaming_) {
    idleResident_ = true;
    return pumpIdle(f);
  }
  if (idleResident_) {
    // While a phone streams the idle pictures' memory is given back; they are made again after.
    idleResident_ = false;
    idleCache_->discard();
    surface_.discard();
    idleHeld_[0] = idleHeld_[1] = IdleHeld{};
  }
  if (sectionPath_) {
    followRequestedFormat();
    forwardControls(sectionView_.controlValue(), sectionView_.controlSwitch() != 0);
    return true;
  }
  return pumpDecoded();
}

bool CameraOutput::pumpBlank(const CameraFormat& f) {
  uint8_t* buffer = localBuffers_.data();
  const PictureLayout l = pictureLayout(f.width, f.height, f.layout);
  if (l.planes != 0 && lastFill_ != int(f.layout) + 1) {
    // The decoder may still be finishing a picture in it; the blank then goes out next time.
    if (!claimLocal(0)) return true;
    lastFill_ = int(f.layout) + 1;
    // One colour: every row alike, so only the strides and planes matter, not the direction.
    if (f.layout == 1) {
      fillWords(buffer, l.bytes, kYuy2Blank);
    } else if (f.layout == 2) {
      for (int p = 0; p < 3; ++p) std::memset(buffer + l.offset[p], kI420Blank[p], l.stride[p] * l.rows[p]);
    } else {
      const uint8_t* pixel = f.layout == 0 ? kBgrBlank : kArgbBlank;
      for (size_t x = 0; x < size_t(f.width); ++x) std::memcpy(buffer + x * l.pixelBytes, pixel, l.pixelBytes);
      for (size_t y = 1; y < l.rows[0]; ++y) std::memcpy(buffer + y * l.stride[0], buffer, l.stride[0]);
    }
    deliver(buffer, uint32_t(l.bytes));
    releaseLocal(0);
  } else {
    uint8_t status[kCameraStatusBytes];
    if (queryCameraStatus(status)) {
      int32_t sw = loadI32(status + kStatusWidthOffset);
      int32_t sh = loadI32(status + kStatusHeightOffset);
      int32_t layout = loadI32(status + kStatusLayoutOffset) != 0 ? 1 : 0;
      // Compared the way a frame reply is: a protocol-2 camera's layout 0 runs bottom-up.
      if (protocol2_ && layout == 0) sh = flippedHeight(sh);
      CameraFormat wanted{sw, sh, f.rate, uint32_t(layout)};
      if (!refusedBefore(wanted)) {
        if (sw != f.width || sh != f.height) lastFill_ = 0;
        if (sw != 0 && sh != 0 && (sw != f.width || sh != f.height || uint32_t(layout) != f.layout)) {
          if (storable(sw, sh, layout)) {
            setFormat(sw, sh, f.rate, layout);
          } else {
            refused_ = true;
            refusedFormat_ = wanted;
          }
        }
      }
    }
  }
  frameEvent_.reset();
  return true;
}

void CameraOutput::drawIdle(const CameraFormat& f) {
  int32_t rows = std::abs(f.height);
  int32_t surfaceHeight = idleSurfaceHeight(f.height, f.layout);
  int32_t stride = f.width * 3;
  if (idle_) {
    idle_->draw(surface_.data(), f.width, surfaceHeight, stride);
  } else {
    std::memset(surface_.data(), kIdleGrey, size_t(stride) * size_t(rows));
  }
}

bool CameraOutput::pumpIdle(const CameraFormat& f) {
  const auto bytes = uint32_t(pictureLayout(f.width, f.height, f.layout).bytes);
  // A repeating idle picture is made once per format; then only its changing part is copied.
  if (idle_ && idleCache_->advance(*idle_, surface_.data(), f.width, f.height, f.layout, idleScaler_)) {
    if (sectionPath_) deliverIdle(bytes);
    else deliver(idleCache_->picture(), bytes);
  } else if (f.layout == 0) {
    drawIdle(f);
    deliver(surface_.data(), bytes);
  } else if (claimLocal(1)) {
    drawIdle(f);
    uint8_t* target = localBuffers_.data() + kFrameBufferBytes;
    convertIdlePicture(surface_.data(), f.width, f.height, f.layout, target, idleScaler_);
    deliver(target, bytes);
    releaseLocal(1);
  }
  idlePacer_->pace(pauseAfterPump_);
  pauseAfterPump_ = 0;
  return true;
}

void CameraOutput::deliverIdle(uint32_t bytes) {
  if (bytes > kFramePixelBytes) bytes = kFramePixelBytes;
  const int index = buffers_.claimForWriting(FrameBufferPair::Pick::Older);
  if (index >= 0) {
    FrameBufferView target = buffers_.view(index);
    const uint64_t writes = buffers_.writeCount(index);
    IdleHeld& held = idleHeld_[index];
    // Nobody else claimed or emptied the buffer since it took an idle picture of this cycle.
    if (held.writes + 1 == writes && held.generation == idleCache_->generation())
      idleCache_->copyChangingPart(target.pixels());
    else
      std::memcpy(target.pixels(), idleCache_->picture(), bytes);
    held = IdleHeld{writes, idleCache_->generation()};
    target.setTime(float(monotonicSeconds()));
    buffers_.release(index, true);
  }
  followRequestedFormat();
}

bool CameraOutput::pumpDecoded() {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!formatLock_.lock(kFormatLockMs)) {
      writeErrorRecord("s", 636);
      return false;
    }
    const int chosen = buffers_.claimForSending();
    formatLock_.unlock();
    if (chosen < 0) {
      if (attempt == 0) frameEvent_.wait(kFrameEventWaitMs);
      continue;
    }
    const FrameBufferView b = buffers_.view(chosen);
    deliver(b.pixels(), b.size());
    buffers_.release(chosen, false);
    frameEvent_.reset();
    return true;
  }
  return false;
}

CameraOutputFactory cameraOutputFactory(std::function<std::unique_ptr<IdleSource>()> makeIdle) {
  if (!makeIdle) makeIdle = [] { return std::unique_ptr<IdleSource>(IdlePicture::create()); };
  return [makeIdle = std::move(makeIdle)](int slot, CameraControlListener* listener) -> std::unique_ptr<CameraOutputApi> {
    return std::make_unique<CameraOutput>(slot, listener, makeIdle());
  };
}

}  // namespace engine
