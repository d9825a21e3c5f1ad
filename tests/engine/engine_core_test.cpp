// The engine thread, the phone choice and the connection policy, with fake links.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "engine/engine_fixture.h"
#include "engine/engine_registry.h"
#include "link/messages.h"

namespace engine::testing {
namespace {

bool waitFor(const std::function<bool()>& done, double seconds = 30.0) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

std::mutex listMutex;
std::vector<std::string> lastList;
void onListItem(int32_t, int32_t item, const char*, const char* name, int32_t current) {
  std::lock_guard lock(listMutex);
  if (item == 0) lastList.clear();
  lastList.push_back(std::string(name) + (current ? "*" : ""));
}
std::vector<std::string> listSeen() {
  std::lock_guard lock(listMutex);
  return lastList;
}

class EngineCoreTest : public EngineFixture {
 protected:
  // Makes the engine's newest link stream: formats, then a first picture.
  FakeLink* startStreaming(Engine& e) {
    FakeLink* link = env.lastLink();
    link->deliver(formatOffer({{640, 360, 30}, {1280, 720, 30}, {1280, 720, 60}}));
    link->deliver(phoneMessage(8, 16));
    EXPECT_EQ(phoneDirectory().linkStateOf(e.currentPhone()), LinkState::Streaming);
    return link;
  }
  // Reported through the engine's own face, so that the slots refresh.
  void announce(Engine& e, const PhoneId& id, const char* name) {
    sockaddr_in a = loopback();
    e.phoneFound(id, 2, name, reinterpret_cast<sockaddr*>(&a), htons(4699));
  }
  size_t linkCount() {
    std::lock_guard lock(env.mutex);
    return env.linksMade;
  }
};

TEST_F(EngineCoreTest, FreeSlotChoosesTheBestScoredPhone) {
  Engine& e = makeEngines(1);
  PhoneId a = makeId(1), b = makeId(2), c = makeId(3);
  addNetworkPhone(a, "A");
  addNetworkPhone(b, "B");
  addNetworkPhone(c, "C", 5);  // a kind that is never chosen by itself
  {
    std::lock_guard lock(phoneDirectory().lock());
    phoneDirectory().findLocked(a)->networkScore = 3;
    phoneDirectory().findLocked(b)->usbScore = 5;
    phoneDirectory().findLocked(c)->networkScore = 9;
  }
  e.refresh();
  EXPECT_EQ(e.currentPhone(), b);
}

TEST_F(EngineCoreTest, HigherSlotWaitsForTheLowerOnes) {
  makeEngines(2);
  addNetworkPhone(makeId(1), "A");
  engines[1]->refresh();
  EXPECT_TRUE(engines[1]->currentPhone().isZero());
  engines[0]->refresh();
  engines[1]->refresh();
  EXPECT_FALSE(engines[0]->currentPhone().isZero());
  EXPECT_TRUE(engines[1]->currentPhone().isZero());  // the only phone is taken
}

TEST_F(EngineCoreTest, ConnectUsesTheBestPathAndRecordsConnecting) {
  Engine& e = makeEngines(1);
  PhoneId id = makeId(4);
  addNetworkPhone(id, "A");
  phoneDirectory().androidPhoneAttached(id, 2, "", 4600);
  ASSERT_TRUE(e.connect(id));
  FakeLink* link = env.lastLink();
  auto* a = reinterpret_cast<const sockaddr_in*>(&link->remoteAddress);
  EXPECT_EQ(ntohs(a->sin_port), 4600);  // the adb forward before the network address
  EXPECT_EQ(phoneDirectory().linkStateOf(id), LinkState::Connecting);
  EXPECT_FALSE(e.connect(id));  // not Idle or Failed any more
}

TEST_F(EngineCoreTest, LinkThatCannotStartFails) {
  Engine& e = makeEngines(1);
  env.linksStart = false;
  PhoneId id = makeId(4);
  addNetworkPhone(id, "A");
  EXPECT_FALSE(e.connect(id));
  // The only path's address went with the failure, so the phone is gone.
  EXPECT_EQ(phoneDirectory().phoneName(id), "Phone");
}

TEST_F(EngineCoreTest, SelectByTextTakesTheFirstOfSharedIdTexts) {
  Engine& e = makeEngines(1);
  PhoneId first = makeId(9, 1), second = makeId(9, 2);  // same first four bytes? make them so
  second.bytes[1] = first.bytes[1];
  second.bytes[5] = 7;
  addNetworkPhone(first, "First");
  addNetworkPhone(second, "Second");
  ASSERT_EQ(first.idText(), second.idText());
  e.open();
  e.selectPhoneByText(first.idText().c_str());
  ASSERT_TRUE(waitFor([&] { return !e.currentPhone().isZero(); }));
  EXPECT_EQ(e.currentPhone(), first);
}

TEST_F(EngineCoreTest, ConnectRequestTakesThePhoneFromAnotherSlot) {
  makeEngines(2);
  ASSERT_EQ(engines[0]->open(), 0);
  ASSERT_EQ(engines[1]->open(), 0);
  PhoneId id = makeId(6);
  announce(*engines[0], id, "A");
  ASSERT_TRUE(waitFor([&] { return linkIsTheSlots(*engines[0], id); }));
  size_t before = linkCount();
  engines[1]->selectPhoneByText(id.idText().c_str());
  // The slot holds the phone before its link is made: wait for the link.
  ASSERT_TRUE(waitFor([&] { return linkIsTheSlots(*engines[1], id) && linkCount() == before + 1; }));
  EXPECT_TRUE(engines[0]->currentPhone().isZero());
  EXPECT_EQ(linkCount(), before + 1);
  EXPECT_EQ(phoneDirectory().linkStateOf(id), LinkState::Connecting);
}

TEST_F(EngineCoreTest, StreamingPhoneMovesToTheCableWhenItAppears) {
  Engine& e = makeEngines(1);
  e.setCallbacks({.onPhoneListItem = onListItem});
  PhoneId id = makeId(8);
  ASSERT_EQ(e.open(), 0);
  announce(e, id, "Pixel");
  ASSERT_TRUE(waitFor([&] { return linkIsTheSlots(e, id); }));
  startStreaming(e);
  e.refreshAllSlots();
  ASSERT_TRUE(waitFor([&] { return listSeen() == std::vector<std::string>{"Pixel [WiFi]*"}; }));

  e.androidPhoneAttached(id, 2, "Pixel", 4601);
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(env.mutex);
    return !env.startedPorts.empty() && env.startedPorts.back() == 4601;
  }));
  ASSERT_TRUE(waitFor([&] { return e.currentPhone() == id; }));
  startStreaming(e);
  e.refreshAllSlots();
  EXPECT_TRUE(waitFor([&] { return listSeen() == std::vector<std::string>{"Pixel [USB]*"}; }));
}

TEST_F(EngineCoreTest, CameraUseReachesThePhone) {
  Engine& e = makeEngines(1);
  PhoneId id = makeId(2);
  ASSERT_EQ(e.open(), 0);
  announce(e, id, "A");
  ASSERT_TRUE(waitFor([&] { return linkIsTheSlots(e, id); }));
  FakeLink* link = startStreaming(e);
  auto lastCameraUse = [&]() -> int {
    int use = -1;
    for (auto& m : link->sent())
      if (m.size() == 16 && m[3] == 26) use = int(loadU32(&m[12]));
    return use;
  };
  EXPECT_TRUE(waitFor([&] { return lastCameraUse() == 1; }, 3));
  env.cameras[0]->consumer = true;
  EXPECT_TRUE(waitFor([&] { return lastCameraUse() == 2; }, 3));
  env.cameras[0]->consumer = false;
  EXPECT_TRUE(waitFor([&] { return lastCameraUse() == 1; }, 3));
}

// What the phone hears of the camera's use: 0 when a stream starts, then the use as the engine
// thread finds it, each change once. A phone that joins while an application already reads the
// camera (long after the engine thread first saw it) hears "in use" too, and so does every new
// stream on the link.
TEST_F(EngineCoreTest, CameraStatusStartsAnewWithEveryStream) {
  Engine& e = makeEngines(1);
  PhoneId id = makeId(2);
  ASSERT_EQ(e.open(), 0);
  env.cameras[0]->consumer = true;
  // Passes of the engine thread find the camera in use while no phone is there to hear it.
  const auto passes = [&](int more) {
    const int queries = env.cameras[0]->consumerQueries;
    return waitFor([&] { return env.cameras[0]->consumerQueries >= queries + more + 1; });
  };
  ASSERT_TRUE(passes(2));
  announce(e, id, "A");
  ASSERT_TRUE(waitFor([&] { return e.currentPhone() == id && env.lastLink() != nullptr; }));
  FakeLink* link = startStreaming(e);
  auto uses = [&] {
    std::vector<uint32_t> v;
    for (auto& m : link->sent())
      if (m.size() == 16 && m[3] == 26) v.push_back(loadU32(&m[12]));
    return v;
  };
  ASSERT_TRUE(waitFor([&] { return uses().size() >= 2; }));
  ASSERT_TRUE(passes(2));
  EXPECT_EQ(uses(), (std::vector<uint32_t>{0, 2}));

  link->deliver(formatOffer({{640, 360, 30}}));  // a new stream, the camera still in use
  ASSERT_TRUE(waitFor([&] { return uses().size() >= 4; }));
  ASSERT_TRUE(passes(2));
  EXPECT_EQ(uses(), (std::vector<uint32_t>{0, 2, 0, 2}));

  env.cameras[0]->consumer = false;
  ASSERT_TRUE(waitFor([&] { return uses().size() >= 5; }));
  ASSERT_TRUE(passes(2));
  EXPECT_EQ(uses(), (std::vector<uint32_t>{0, 2, 0, 2, 1}));
}

TEST_F(EngineCoreTest, FormatFollowUpIgnoresSmallRateChanges) {
  Engine& e = makeEngines(1);
  PhoneId id = makeId(2);
  ASSERT_EQ(e.open(), 0);
  announce(e, id, "A");
  ASSERT_TRUE(waitFor([&] { return linkIsTheSlots(e, id); }));
  FakeLink* link = env.lastLink();
  link->deliver(formatOffer({{1280, 720, 30.0f}, {1280, 720, 30.6f}}));
  auto choices = [&] {
    std::vector<float> rates;
    for (auto& m : link->sent())
      if (m.size() == 24 && m[3] == 11) rates.push_back(loadF32(&m[20]));
    return rates;
  };
  ASSERT_EQ(choices().size(), 1u);
  env.cameras[0]->rate = 30.4f;  // 30.0 still the first within 0.5: nothing new
  // Two more passes begun means one whole pass saw the new rate.
  const int queries = env.cameras[0]->consumerQueries;
  ASSERT_TRUE(waitFor([&] { return env.cameras[0]->consumerQueries >= queries + 2; }, 30));
  EXPECT_EQ(choices().size(), 1u);
  env.cameras[0]->rate = 30.61f;  // now only the 30.6 entry is within 0.5
  ASSERT_TRUE(waitFor([&] { return choices().size() == 2; }));
  EXPECT_FLOAT_EQ(choices().back(), 30.6f);
}

TEST_F(EngineCoreTest, VideoFormatExportSendsOnceAndWritesTheCameraList) {
  Engine& e = makeEngines(1);
  ASSERT_EQ(e.open(), 0);
  env.cameras[0]->listSupported = true;
  addNetworkPhone(makeId(3), "A");
  ASSERT_TRUE(e.connect(makeId(3)));
  FakeLink& link = *env.lastLink();
  link.deliver(formatOffer({{640, 360, 30}, {1280, 720, 30}}));
  link.clearSent();
  e.setVideoFormat(4);
  ASSERT_EQ(env.cameras[0]->formatLists.size(), 1u);
  auto& list = env.cameras[0]->formatLists[0];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].width, 1280u);
  EXPECT_FLOAT_EQ(list[1].fps, 60.06f);
  EXPECT_EQ(link.sentTypes(), (std::vector<uint8_t>{11}));
  // The engine thread's follow-up finds the format unchanged and sends no second choice.
  ASSERT_TRUE(waitFor([&] { return link.sentTypes().size() >= 2; }));
  EXPECT_EQ(link.sentTypes(), (std::vector<uint8_t>{11, 26}));
  e.stop();
}

}  // namespace
}  // namespace engine::testing
