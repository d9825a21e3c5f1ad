#include "section_camera.h"

#include <algorithm>
#include <bit>
#include <string>

#include "common/clock.h"
#include "output_log.h"

namespace engine::devices {

namespace {
constexpr unsigned kEventWaitMs = 5;
constexpr unsigned kMutexWaitMs = 100;
constexpr double kFormatPollSeconds = 0.1;
}  // namespace

SectionCamera::SectionCamera(SlotPort& state, const DeviceAnswers& options, bool newestOnly)
    : state_(state), options_(options), newestOnly_(newestOnly) {}

SectionCamera::~SectionCamera() { stop(); }

PictureFormat SectionCamera::pictureFormat(const CameraSettings& s) {
  // With no size requested the engine starts at 640 x 360 YUY2.
  if (s.width == 0) return pictureFormatFor(640, 360, 1);
  return pictureFormatFor(s.width, s.height, s.layout);
}

bool SectionCamera::open() {
  const SlotNames& names = kSlotNames[size_t(state_.slot())];
  if (!section_.open(names.section, kSectionBytes)) {
    // Left by another program, too small or of another size: ours to replace, if we may.
    logLine("section slot=%d: an existing section is too small or not ours; replacing it", state_.slot());
    SharedSection::remove(names.section);
    if (!section_.open(names.section, kSectionBytes)) return false;
  }
  if (!mutex_.open(names.mutex) || !event_.open(names.event)) {
    section_.close();
    return false;
  }
  view_ = FrameSectionView(section_.data());
  // The engine may find an old section left by an earlier run: hide it until it is whole.
  view_.setVersion(0);
  view_.setFormatCount(0);
  view_.setFormatListSupported(options_.formatList ? 1 : 0);
  view_.buffer(0).setReady(false);
  view_.buffer(1).setReady(false);
  published_ = state_.settings();
  publish(published_);
  view_.setVersion(options_.sectionVersion);
  return true;
}

void SectionCamera::publish(const CameraSettings& s) {
  view_.setRequested(s.width, s.height, s.fps, s.layout);
  view_.setControlValue(s.controlValue);
  view_.setControlSwitch(s.controlSwitch);
  view_.setConsumerState(s.consumer ? kConsumerStreaming : 0);
  format_ = pictureFormat(s);
}

void SectionCamera::start() {
  if (!view_ || running_.exchange(true)) return;
  thread_ = std::thread([this] { run(); });
}

void SectionCamera::stop() {
  if (running_.exchange(false) && thread_.joinable()) thread_.join();
  if (!view_) return;
  const SlotNames& names = kSlotNames[size_t(state_.slot())];
  view_.setConsumerState(0);
  view_.setVersion(0);
  view_ = FrameSectionView();
  bool ours = section_.created();
  section_.close();
  if (!ours) SharedSection::remove(names.section);
  mutex_.close();
  event_.close();
  NamedMutex::remove(names.mutex);
  NamedEvent::remove(names.event);
}

void SectionCamera::run() {
  double nextFormatPoll = 0;
  while (running_.load()) {
    event_.wait(kEventWaitMs);
    // Reset before looking, so a picture put in after the look sets it again.
    event_.reset();
    CameraSettings s = state_.settings();
    if (s.width != published_.width || s.height != published_.height || s.fps != published_.fps ||
        s.layout != published_.layout || s.consumer != published_.consumer ||
        s.controlValue != published_.controlValue || s.controlSwitch != published_.controlSwitch) {
      publish(s);
      if (s.consumer != published_.consumer) logLine("consumer slot=%d on=%d", state_.slot(), s.consumer ? 1 : 0);
      published_ = s;
    }
    takePictures();
    double now = monotonicSeconds();
    if (now >= nextFormatPoll) {
      nextFormatPoll = now + kFormatPollSeconds;
      watchProducer();
      watchVersion();
      watchFormats();
    }
  }
}

void SectionCamera::takePictures() {
  // Older picture first, as the engine overwrites the older one when both are unread.
  for (int round = 0; round < 2; ++round) {
    auto b0 = view_.buffer(0);
    auto b1 = view_.buffer(1);
    bool r0 = b0.ready(), r1 = b1.ready();
    if (!r0 && !r1) return;
    auto pick = r0 && r1 ? (b1.time() < b0.time() ? b1 : b0) : (r0 ? b0 : b1);
    if (newestOnly_ && r0 && r1) {
      // Behind by two pictures: the older is the one the engine overwrites next, perhaps
      // while it is being copied. Drop it; the engine then writes into that buffer and
      // leaves the newer one alone.
      pick.setReady(false);
      ++skippedOlder_;
      continue;
    }
    const uint8_t* timeWord = pick.pixels() + kFrameTimeOffset;
    uint32_t timeBits = layout::loadWord(timeWord);
    SlotPort::Recheck recheck{timeWord, timeBits};
    // The buffer's own size word is not kept up to date for every picture: the format says.
    size_t length = pictureBytes(format_);
    if (length == 0 || length > kFramePixelBytes) length = kFramePixelBytes;
    // A decoded picture carries its size: one of another size was written before the engine
    // followed the latest request, and read in the new format it would be garbage.
    const uint32_t written = pick.size();
    if (written != 0 && written != length) {
      ++otherFormat_;
      pick.setReady(false);
      continue;
    }
    state_.onPicture(pick.pixels(), length, format_, std::bit_cast<float>(timeBits), &recheck);
    pick.setReady(false);
  }
}

void SectionCamera::watchProducer() {
  int attached = view_.producerAttached() ? 1 : 0;
  if (attached != producer_) {
    producer_ = attached;
    logLine("producer slot=%d attached=%d", state_.slot(), attached);
  }
}

void SectionCamera::watchVersion() {
  const uint32_t version = view_.version();
  if (version == options_.sectionVersion) return;
  // Only this side writes the version: another writer is set right, so the engine keeps a
  // usable section.
  // Stored before the line, so a reader of the log finds the word already set right.
  view_.setVersion(options_.sectionVersion);
  logLine("section slot=%d: version word changed to %u by another program; set back to %u", state_.slot(), version,
          options_.sectionVersion);
}

void SectionCamera::watchFormats() {
  if (!mutex_.lock(kMutexWaitMs)) return;
  // The count is the engine's word: never read past the table.
  const uint32_t count = view_.formatCount();
  const uint32_t shown = std::min(count, kSectionMaxFormats);
  std::array<SectionFormatEntry, kSectionMaxFormats> list{};
  for (uint32_t i = 0; i < shown; ++i) list[i] = view_.format(i);
  mutex_.unlock();
  bool same = formatsSeen_ && count == formatCountSeen_;
  for (uint32_t i = 0; same && i < shown; ++i)
    same = list[i].width == formats_[i].width && list[i].height == formats_[i].height &&
           list[i].rateMilli == formats_[i].rateMilli && list[i].reserved == formats_[i].reserved;
  if (same) return;
  formatsSeen_ = true;
  formatCountSeen_ = count;
  formats_ = list;
  state_.onFormatList(list.data(), shown);
  std::string text;
  for (uint32_t i = 0; i < shown; ++i) {
    if (!text.empty()) text += ',';
    text +=
        std::to_string(list[i].width) + 'x' + std::to_string(list[i].height) + '@' + std::to_string(list[i].rateMilli);
  }
  logLine("formats slot=%d count=%u list=%s", state_.slot(), count, text.empty() ? "-" : text.c_str());
}

}  // namespace engine::devices
