#pragma once
// The camera component's side of one slot's shared section: it publishes what the
// application asks for and takes the pictures the engine leaves in the two buffers.

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>

#include "common/platform/ipc/named_event.h"
#include "common/platform/ipc/named_mutex.h"
#include "common/platform/ipc/shared_section.h"
#include "output/device_contract.h"
#include "picture_format.h"
#include "slot_port.h"

namespace engine::devices {

class SectionCamera {
 public:
  // newestOnly: a live consumer's choice, when both buffers are unread only the newer picture
  // is taken. Otherwise every picture is taken, older first (what a test of the engine wants).
  SectionCamera(SlotPort& state, const DeviceAnswers& options, bool newestOnly = false);
  ~SectionCamera();
  SectionCamera(const SectionCamera&) = delete;
  SectionCamera& operator=(const SectionCamera&) = delete;

  // Creates the section, the mutex and the event and fills in the camera's fields.
  bool open();
  void start();
  // Stops the thread, marks the section unusable and removes the names it made.
  void stop();

  // The format pictures are read in, from what was last requested.
  static PictureFormat pictureFormat(const CameraSettings& s);

 private:
  friend struct SectionCameraSteps;  // a harness runs the loop's steps one by one, without the thread

  void run();
  // Fills in the camera's fields of a section that may hold anything; the version last.
  void fill();
  // The section was shrunk or removed by another program: makes it whole again.
  void restoreLost();
  void publish(const CameraSettings& s);
  void takePictures();
  void watchFormats();
  void watchProducer();
  void watchVersion();

  SlotPort& state_;
  const DeviceAnswers& options_;
  SharedSection section_;
  NamedMutex mutex_;
  NamedEvent event_;
  FrameSectionView view_;
  std::atomic<bool> running_{false};
  std::thread thread_;

  CameraSettings published_;
  PictureFormat format_;
  int producer_ = -1;
  std::array<SectionFormatEntry, kSectionMaxFormats> formats_{};
  bool formatsSeen_ = false;
  uint64_t otherFormat_ = 0;
  const bool newestOnly_;
  uint64_t skippedOlder_ = 0;  // pictures skipped: written in a format no longer asked for
  uint32_t formatCountSeen_ = 0;
  double nextRestore_ = 0;
  bool lostLogged_ = false;
};

}  // namespace engine::devices
