/*
 * Builds the devices of each configured slot, steers them by text commands and shuts them down in
 * order. start creates the objects of all slots first and only then opens recordings, sections and
 * servers, whose callbacks lead into the camera and microphone handlers. command changes the same
 * SlotState those handlers were built on. finish stops the servers and sections before it writes
 * the closing files and statistics.
 */
#include "vdev_app.h"

#include <sstream>

#include "common/platform/ipc/device_directory.h"
#include "output/device_contract.h"
#include "output_log.h"

namespace engine::vdev {

VdevApp::VdevApp(const VdevOptions& options) : options_(options) {}

// Also cleans up after a start that returned false halfway, since finish skips servers and
// sections that were not created.
VdevApp::~VdevApp() { finish(); }

bool VdevApp::start() {
  if (!makeDeviceDirectory()) {
    logLine("error devices directory=%s", deviceDirectory().c_str());
    return false;
  }
  // The handlers keep working when slots_ grows and moves its elements, because each SlotState
  // lives on the heap and only its owning pointer moves.
  for (int index : options_.slots) {
    Slot s;
    s.state = std::make_unique<SlotState>(index, options_);
    s.camera = std::make_unique<CameraDevice>(*s.state, options_);
    s.microphone = std::make_unique<MicrophoneDevice>(*s.state, options_);
    slots_.push_back(std::move(s));
  }
  std::string served;
  for (Slot& s : slots_) {
    const int index = s.state->slot();
    // Used directly as an array index, so the options must hold only slots that kSlotNames covers.
    const SlotNames& names = kSlotNames[size_t(index)];
    // Opened before the servers start, so the first sound received is already recorded.
    if (!options_.wavPath.empty() && !s.state->startWav(slotPath(options_.wavPath, index, options_.slots.size() > 1)))
      return false;
    if (options_.mode == Mode::Section) {
      s.section = std::make_unique<SectionCamera>(*s.state, options_);
      if (!s.section->open()) {
        logLine("error section slot=%d", index);
        return false;
      }
      s.section->start();
    }
    if (!options_.cameraMissing) {
      // The callback captures the handler itself, not the loop's Slot reference; the handler must
      // outlive the server, which finish stops first.
      CameraDevice* camera = s.camera.get();
      s.cameraServer = std::make_unique<DeviceServer>();
      std::string path = devicePathFor(names.cameraName);
      if (path.empty() || !s.cameraServer->start(path, [camera](const DeviceServer::Call& call, uint32_t& returned) {
            return camera->handle(call, returned);
          })) {
        logLine("error device name=\"%s\" path=%s", names.cameraName, path.c_str());
        return false;
      }
    }
    if (!options_.micMissing) {
      MicrophoneDevice* microphone = s.microphone.get();
      s.microphoneServer = std::make_unique<DeviceServer>();
      std::string path = devicePathFor(names.microphoneName);
      if (path.empty() ||
          !s.microphoneServer->start(path, [microphone](const DeviceServer::Call& call, uint32_t& returned) {
            return microphone->handle(call, returned);
          })) {
        logLine("error device name=\"%s\" path=%s", names.microphoneName, path.c_str());
        return false;
      }
    }
    if (!served.empty()) served += ',';
    served += std::to_string(index);
  }
  // Reached only when every slot succeeded, so a script can wait for this line before it opens a
  // device.
  logLine("ready mode=%s slots=%s protocol=%u dir=%s", options_.mode == Mode::Section ? "section" : "device",
          served.c_str(), options_.protocol, deviceDirectory().c_str());
  return true;
}

VdevApp::Slot* VdevApp::findSlot(int slot) {
  for (Slot& s : slots_)
    if (s.state->slot() == slot) return &s;
  return nullptr;
}

bool VdevApp::command(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  if (words.empty()) return true;
  const std::string& verb = words[0];
  // Returns true so that a rejected command does not end the session; false is reserved for quit
  // and exit.
  auto fail = [&](const char* why) {
    logLine("error command=%s reason=%s", verb.c_str(), why);
    return true;
  };
  // Settings take an optional trailing slot; without it they apply to every slot.
  auto targets = [&](size_t argCount, std::vector<Slot*>& out) {
    // The word count includes the verb. "size 640 480 2" has 4 words, which is argCount 2 plus 2,
    // so it picks slot 2 alone; "size 640 480" has 3 and picks all. A slot that is not served
    // fails.
    if (words.size() == argCount + 2) {
      int64_t n = 0;
      Slot* s = parseInteger(words.back(), 0, 3, n) ? findSlot(int(n)) : nullptr;
      if (!s) return false;
      out.push_back(s);
      return true;
    }
    if (words.size() != argCount + 1) return false;
    for (Slot& s : slots_) out.push_back(&s);
    return true;
  };
  std::vector<Slot*> chosen;
  int64_t a = 0, b = 0;
  double f = 0;
  bool on = false;
  if (verb == "quit" || verb == "exit") return false;
  if (verb == "stats") {
    printStats();
    return true;
  }
  if (verb == "consumer") {
    if (!targets(1, chosen) || !parseOnOff(words[1], on)) return fail("usage");
    for (Slot* s : chosen) {
      s->state->setConsumer(on);
      // The section's own thread reports the change once it is published.
      if (!s->section) logLine("consumer slot=%d on=%d", s->state->slot(), on ? 1 : 0);
    }
  } else if (verb == "size") {
    // targets goes first because its count check guarantees that words[1] and words[2] exist.
    // Nothing is applied until every value has parsed.
    if (!targets(2, chosen) || !parseInteger(words[1], 0, 7680, a) || !parseInteger(words[2], -7680, 7680, b))
      return fail("usage");
    for (Slot* s : chosen) s->state->setSize(int32_t(a), int32_t(b));
  } else if (verb == "layout") {
    if (!targets(1, chosen)) return fail("usage");
    if (!parseInteger(words[1], 0, 3, a)) return fail("layout");
    for (Slot* s : chosen) s->state->setLayout(int32_t(a));
  } else if (verb == "fps") {
    if (!targets(1, chosen) || !parseNumber(words[1], 0, 1000, f)) return fail("usage");
    for (Slot* s : chosen) s->state->setFps(float(f));
  } else if (verb == "control") {
    if (!targets(2, chosen) || !parseInteger(words[1], INT32_MIN, INT32_MAX, a) ||
        !parseInteger(words[2], INT32_MIN, INT32_MAX, b))
      return fail("usage");
    for (Slot* s : chosen) s->state->setControl(int32_t(a), int32_t(b));
  } else if (verb == "snapshot") {
    if (!targets(1, chosen)) return fail("usage");
    bool all = true;
    // The call stands left of "&& all" so that the remaining slots are still written after one
    // fails. With a single chosen slot the path gets no slot suffix.
    for (Slot* s : chosen) all = s->state->snapshot(slotPath(words[1], s->state->slot(), chosen.size() > 1)) && all;
    // The snapshot line says why; an "ok" after it would claim success.
    if (!all) return fail("snapshot");
  } else {
    return fail("unknown");
  }
  logLine("ok %s", line.c_str());
  return true;
}

void VdevApp::printStats() {
  for (Slot& s : slots_) s.state->printStats();
}

void VdevApp::finish() {
  if (finished_) return;
  // Set before the work, so the destructor does nothing after an explicit call.
  finished_ = true;
  // A separate pass over all slots: everything is stopped before the files are written, so the
  // final snapshot, recording and counts describe the same end state.
  for (Slot& s : slots_) {
    if (s.cameraServer) s.cameraServer->stop();
    if (s.microphoneServer) s.microphoneServer->stop();
    if (s.section) s.section->stop();
  }
  for (Slot& s : slots_) {
    if (!options_.pngPath.empty())
      s.state->snapshot(slotPath(options_.pngPath, s.state->slot(), options_.slots.size() > 1));
    s.state->finishWav();
  }
  printStats();
}

}  // namespace engine::vdev
