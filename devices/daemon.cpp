/*
 * Takes pictures and audio for numbered slots and hands them on to PipeWire nodes and V4L2
 * loopback devices, while local device servers answer client calls. A picture enters through
 * onPicture, which checks its size and pushes it to whichever outputs are attached; audio goes
 * into the slot's jitter buffer, which the PipeWire microphone is built on. Two locks split a
 * slot's state: one guards the negotiated settings, the other the picture path and its outputs.
 * The daemon's start builds slots, servers and outputs, tick must then be called regularly to
 * notice stopped streams and reconnect PipeWire, and stop takes everything down.
 */
#include "daemon.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/clock.h"
#include "common/platform/ipc/device_directory.h"
#include "output/device_contract.h"
#include "output_log.h"

namespace engine::devices {

namespace {
// Pictures that stop coming for this long count as a stopped stream.
constexpr double kStoppedAfterSeconds = 1.0;

std::string formatText(const PictureFormat& f) {
  return std::to_string(f.width) + "x" + std::to_string(f.rows) + " layout " + std::to_string(f.layout) +
         (f.bottomUp ? " bottom-up" : "");
}
}  // namespace

DaemonSlot::DaemonSlot(int slot, const DaemonOptions& o) : slot_(slot) {
  settings_.width = o.width;
  settings_.height = o.height;
  settings_.fps = o.fps;
  settings_.layout = o.layout;
  settings_.consumer = false;
}

CameraSettings DaemonSlot::settings() const {
  std::lock_guard<std::mutex> hold(settingsLock_);
  return settings_;
}

// Passing null detaches. The picture lock makes this wait for a push in progress, so once it
// returns the old camera can be destroyed. Sizes received before the camera existed are offered
// now.
void DaemonSlot::attachCamera(PipeWireCamera* camera) {
  std::lock_guard<std::mutex> hold(pictureLock_);
  camera_ = camera;
  if (camera_ != nullptr && !formatSizes_.empty()) camera_->offerSizes(formatSizes_);
}

// Opens the device before taking any lock, so a refused or slow target leaves the slot and its
// picture flow untouched. The two locks are taken one after the other here, not nested.
bool DaemonSlot::openV4l2(const std::string& target, VideoDeviceCalls& calls) {
  auto out = std::make_unique<V4l2Output>(calls);
  std::string reason;
  if (!out->open(target, reason)) {
    logLine("v4l2 slot=%d target=%s refused: %s", slot_, target.c_str(), reason.c_str());
    return false;
  }
  logLine("v4l2 slot=%d writing to %s", slot_, out->path().c_str());
  {
    std::lock_guard<std::mutex> hold(pictureLock_);
    v4l2_ = std::move(out);
  }
  // A loopback device cannot tell us about its readers: the camera counts as in use.
  std::lock_guard<std::mutex> hold(settingsLock_);
  v4l2Active_ = true;
  settings_.consumer = true;
  return true;
}

// Repeated reports of the same state are dropped. When the last PipeWire reader goes, the consumer
// flag still stays set if a V4L2 output is open.
void DaemonSlot::cameraConsumer(bool present) {
  std::lock_guard<std::mutex> hold(settingsLock_);
  if (present == pipewireConsumer_) return;
  pipewireConsumer_ = present;
  settings_.consumer = present || v4l2Active_;
  logLine("consumer slot=%d %s (pipewire node %s)", slot_, present ? "came" : "went",
          PipeWireCamera::nodeName(slot_).c_str());
}

// Rates closer than 0.01 count as equal: at 30 fps, a request for 29.995 changes nothing, while
// 29.97 differs by 0.03 and is stored.
void DaemonSlot::cameraAsks(int32_t width, int32_t height, float fps) {
  std::lock_guard<std::mutex> hold(settingsLock_);
  if (width == settings_.width && height == settings_.height && std::abs(fps - settings_.fps) < 0.01f) return;
  logLine("size slot=%d asked %dx%d at %.2f (was %dx%d at %.2f)", slot_, width, height, double(fps), settings_.width,
          settings_.height, double(settings_.fps));
  settings_.width = width;
  settings_.height = height;
  settings_.fps = fps;
}

// The picture lock is held through both outputs, so neither can be swapped mid-picture, and a slow
// write delays attachCamera too. Counters run for the life of the slot; they are not reset when a
// stream stops or its sizes match again.
void DaemonSlot::onPicture(const uint8_t* data, size_t length, const PictureFormat& format,
                           std::optional<float>, const Recheck* recheck) {
  const double now = monotonicSeconds();
  std::lock_guard<std::mutex> hold(pictureLock_);
  const size_t need = pictureBytes(format);
  if (need == 0 || length != need) {
    // A picture that does not fill the format it was sent in is refused, once logged.
    ++refused_;
    if (!mismatch_) {
      mismatch_ = true;
      logLine("picture slot=%d refused: %zu bytes where %s takes %zu", slot_, length, formatText(format).c_str(),
              need);
    }
    return;
  }
  if (mismatch_) {
    mismatch_ = false;
    logLine("picture slot=%d sizes match again after %llu refused", slot_, (unsigned long long)refused_);
  }
  ++pictures_;
  lastPicture_ = now;
  // A copy that tick can read without the lock.
  lastPictureSeen_.store(now);
  if (!flowing_) {
    flowing_ = true;
    flowFormat_ = format;
    logLine("pictures slot=%d flowing %s", slot_, formatText(format).c_str());
  } else if (!(format == flowFormat_)) {
    flowFormat_ = format;
    logLine("pictures slot=%d now %s", slot_, formatText(format).c_str());
  }
  if (camera_ != nullptr && camera_->push(data, length, format, recheck) == PipeWireCamera::Push::Sent) ++sent_;
  if (v4l2_) {
    std::string reason;
    bool ok = v4l2_->write(data, length, format, reason);
    // Equality here means the state flipped: ok false with failing false is a first failure, ok
    // true with failing true is a recovery. Other pairs are repeats and stay out of the log.
    if (ok == v4l2Failing_) {
      v4l2Failing_ = !ok;
      if (ok)
        logLine("v4l2 slot=%d writing again", slot_);
      else
        logLine("v4l2 slot=%d picture not written: %s", slot_, reason.c_str());
    }
  }
}

void DaemonSlot::tick(double now) {
  // The first test avoids contending with onPicture while pictures are flowing. The second, under
  // the lock, is needed because a picture may arrive between the two.
  if (now - lastPictureSeen_.load() < kStoppedAfterSeconds) return;
  std::lock_guard<std::mutex> hold(pictureLock_);
  if (flowing_ && now - lastPicture_ >= kStoppedAfterSeconds) {
    flowing_ = false;
    logLine("pictures slot=%d stopped after %llu (%llu to pipewire)", slot_, (unsigned long long)pictures_,
            (unsigned long long)sent_);
  }
}

// Returns how many bytes are queued after the last write, or the present level when no whole
// sample came in. A trailing odd byte is dropped. Input passes through a fixed block: 10000
// samples go in as 4096, 4096 and 1808.
uint32_t DaemonSlot::onAudio(const uint8_t* samples, size_t bytes) {
  // Whole samples; the engine's blocks are 16-bit and aligned.
  const size_t count = bytes / sizeof(int16_t);
  int16_t block[4096];
  size_t queued = jitter_.queued();
  for (size_t done = 0; done < count;) {
    size_t n = std::min(count - done, sizeof block / sizeof block[0]);
    std::memcpy(block, samples + done * sizeof(int16_t), n * sizeof(int16_t));
    queued = jitter_.write(block, n);
    done += n;
  }
  return uint32_t(std::min<size_t>(queued * sizeof(int16_t), UINT32_MAX));
}

// Entries with either side above 4096 are left out, so 4096x2160 stays and 7680x4320 goes. The
// list replaces the earlier one and is kept even with no camera attached, for attachCamera to
// offer later.
void DaemonSlot::onFormatList(const SectionFormatEntry* formats, uint32_t count) {
  // The camera node offers these sizes too, fixed, so readers that take only fixed sizes
  // find the phone's.
  std::vector<Size> sizes;
  for (uint32_t i = 0; i < count; ++i)
    if (formats[i].width <= 4096 && formats[i].height <= 4096) sizes.push_back(Size{int32_t(formats[i].width), int32_t(formats[i].height)});
  std::lock_guard<std::mutex> hold(pictureLock_);
  if (camera_ != nullptr) camera_->offerSizes(sizes);
  formatSizes_ = sizes;
}

// --- daemon ---

DeviceDaemon::DeviceDaemon(const DaemonOptions& options) : options_(options) {}

DeviceDaemon::~DeviceDaemon() { stop(); }

// A false return leaves the servers already started running until stop or the destructor ends
// them. Only the device folder, sections and servers can fail the start; a refused V4L2 target or
// an absent PipeWire is just logged.
bool DeviceDaemon::start(VideoDeviceCalls& v4l2Calls) {
  if (!makeDeviceDirectory()) {
    logLine("error: cannot make the device folder %s", deviceDirectory().c_str());
    return false;
  }
  for (int index : options_.slots) {
    Slot s;
    s.state = std::make_unique<DaemonSlot>(index, options_);
    s.camera = std::make_unique<CameraDevice>(*s.state, options_.answers);
    s.microphone = std::make_unique<MicrophoneDevice>(*s.state, options_.answers);
    slots_.push_back(std::move(s));
  }
  for (Slot& s : slots_) {
    const int index = s.state->slot();
    const SlotNames& names = kSlotNames[size_t(index)];
    if (options_.sectionPath) {
      s.section = std::make_unique<SectionCamera>(*s.state, options_.answers, true);
      if (!s.section->open()) {
        logLine("error: slot %d: the shared section cannot be made", index);
        return false;
      }
      s.section->start();
    }
    // The handler keeps a raw pointer to the device, which the slot owns on the heap, so servers
    // must be stopped before slots_ is destroyed. Index and name are captured by value because the
    // reporter outlives this loop pass.
    auto serve = [&](std::unique_ptr<DeviceServer>& server, const char* name, auto* device) {
      server = std::make_unique<DeviceServer>();
      const std::string path = devicePathFor(name);
      auto reporter = [index, name](const std::string& reason) {
        logLine("client refused slot=%d device=\"%s\": %s", index, name, reason.c_str());
      };
      if (path.empty() || !server->start(
                              path,
                              [device](const DeviceServer::Call& call, uint32_t& returned) {
                                return device->handle(call, returned);
                              },
                              reporter)) {
        logLine("error: device \"%s\" cannot be published at %s", name, path.c_str());
        return false;
      }
      return true;
    };
    if (!serve(s.cameraServer, names.cameraName, s.camera.get()) ||
        !serve(s.microphoneServer, names.microphoneName, s.microphone.get()))
      return false;
  }
  for (const V4l2Target& t : options_.v4l2)
    for (Slot& s : slots_)
      if (s.state->slot() == t.slot) s.state->openV4l2(t.target, v4l2Calls);
  std::string served;
  for (Slot& s : slots_) {
    if (!served.empty()) served += ',';
    served += std::to_string(s.state->slot());
  }
  logLine("ready slots=%s path=%s pipewire=%s dir=%s", served.c_str(), options_.sectionPath ? "section" : "device",
          options_.pipewire ? "on" : "off", deviceDirectory().c_str());
  if (options_.pipewire) connectPipeWire();
  return true;
}

void DeviceDaemon::connectPipeWire() {
  // Set before trying, so a failed attempt already has its next time.
  nextPipeWireTry_ = monotonicSeconds() + options_.retrySeconds;
  auto session = std::make_unique<PipeWireSession>();
  std::string reason;
  if (!session->connect(reason)) {
    // The same reason is logged once, not at every retry.
    if (reason != lastPipeWireFailure_) logLine("pipewire unavailable: %s; trying again every %.0f s", reason.c_str(),
                                                options_.retrySeconds);
    lastPipeWireFailure_ = reason;
    return;
  }
  lastPipeWireFailure_.clear();
  // The nodes below keep to this session, so it is stored first; a non-null session_ also tells
  // tick that a connection was made.
  session_ = std::move(session);
  std::string nodes;
  for (Slot& s : slots_) {
    const int index = s.state->slot();
    const CameraSettings c = s.state->settings();
    s.pwCamera = std::make_unique<PipeWireCamera>(*session_, index, *s.state);
    s.pwMicrophone = std::make_unique<PipeWireMicrophone>(*session_, index, s.state->jitter());
    const PictureFormat offer = pictureFormatFor(c.width, c.height, c.layout);
    // One slot's failure does not stop the others. Its camera is not attached, so no pictures are
    // pushed to it.
    if (!s.pwCamera->create(offer, c.fps) || !s.pwMicrophone->create()) {
      logLine("pipewire: the nodes of slot %d cannot be made", index);
      continue;
    }
    s.state->attachCamera(s.pwCamera.get());
    if (!nodes.empty()) nodes += ',';
    nodes.append(PipeWireCamera::nodeName(index)).append(",").append(PipeWireMicrophone::nodeName(index));
  }
  logLine("pipewire connected nodes=%s", nodes.c_str());
}

// Order matters: detach from the picture path, then destroy the nodes, then the session they were
// built on. Harmless when nothing is connected.
void DeviceDaemon::dropPipeWire() {
  for (Slot& s : slots_) {
    s.state->attachCamera(nullptr);
    s.pwCamera.reset();
    s.pwMicrophone.reset();
  }
  session_.reset();
}

void DeviceDaemon::tick() {
  const double now = monotonicSeconds();
  for (Slot& s : slots_) s.state->tick(now);
  if (!options_.pipewire) return;
  if (session_ && !session_->healthy()) {
    dropPipeWire();
    logLine("pipewire gone: nodes removed; trying again every %.0f s", options_.retrySeconds);
    // With a retry of 5 s, a loss seen at 100 s is retried by the first tick at or after 105 s.
    nextPipeWireTry_ = now + options_.retrySeconds;
  }
  if (!session_ && now >= nextPipeWireTry_) connectPipeWire();
}

// Runs once; later calls, including the destructor's, return at once. Servers that were never
// created are skipped, so it also works after a partial start.
void DeviceDaemon::stop() {
  if (stopped_) return;
  stopped_ = true;
  for (Slot& s : slots_) {
    if (s.cameraServer) s.cameraServer->stop();
    if (s.microphoneServer) s.microphoneServer->stop();
    if (s.section) s.section->stop();
  }
  dropPipeWire();
}

}  // namespace engine::devices
