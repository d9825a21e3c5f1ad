// Host mistakes the exports must survive: ending a slot from inside its own callback, and a
// second EInitialize while slots exist.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "api/engine_api.h"
#include "directory/phone_directory.h"
#include "engine/engine_core.h"
#include "engine/engine_registry.h"
#include "engine/fake_environment.h"
#include "engine/phone_messages.h"
#include "media_video/error_record_probe.h"

namespace engine {
void resetExportsForTesting();
}

namespace engine::testing {
namespace {

class ApiMisuseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    useTemporarySettings();
    takeErrorRecord();
    setEngineEnvironment(&env);
  }
  void TearDown() override {
    resetExportsForTesting();
    setEngineEnvironment(nullptr);
    phoneDirectory().clear();
  }
  FakeEnvironment env;
};

std::atomic<int> uninitializeCalls{0};
void endOwnSlot(int32_t slot, int32_t, int32_t, int32_t, int32_t) {
  if (uninitializeCalls++ == 0) EUninitialize(uint32_t(slot));
}

// The link thread is inside the slot's callback; ending the slot there would wait for that
// callback forever. It is refused and noted, and the host can end the slot afterwards.
TEST_F(ApiMisuseTest, UninitializeFromTheSlotsOwnCallbackIsRefused) {
  EInitialize(1, nullptr);
  SetCallback(0, nullptr, nullptr, nullptr, endOwnSlot, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  PhoneId id = makeId(3);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  phoneDirectory().phoneFound(id, 2, "P", reinterpret_cast<sockaddr*>(&a), htons(4699));
  ASSERT_TRUE(engineRegistry().entries[0]->connect(id));
  env.lastLink()->deliverOnOwnThread(phoneMessage(19, 20));  // IntQuadA, on the link's thread
  // The counter moves before the refusal is noted: wait for the note itself.
  std::optional<std::string> record;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(record = takeErrorRecord()) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(record, std::optional<std::string>("we:ui:902"));
  EXPECT_EQ(uninitializeCalls.load(), 1);
  ASSERT_NE(engineRegistry().entries[0], nullptr);
  EUninitialize(0);  // from the host's thread: ends it
  EXPECT_EQ(engineRegistry().entries[0], nullptr);
}

TEST_F(ApiMisuseTest, SecondInitializeWhileSlotsExistIsRefused) {
  EInitialize(2, nullptr);
  EngineCore* first[2] = {engineRegistry().entries[0], engineRegistry().entries[1]};
  EInitialize(4, nullptr);
  EXPECT_EQ(takeErrorRecord(), std::optional<std::string>("we:ui:901"));
  EXPECT_EQ(engineRegistry().entries[0], first[0]);
  EXPECT_EQ(engineRegistry().entries[1], first[1]);
  EXPECT_EQ(engineRegistry().entries[2], nullptr);
  // Once every slot is ended a new start is allowed; slots already opened stay opened.
  EXPECT_EQ(EOpen(), 0);
  EUninitialize(0);
  EUninitialize(1);
  EInitialize(2, nullptr);
  EXPECT_NE(engineRegistry().entries[0], nullptr);
  EXPECT_EQ(EOpen(), 1);
}

}  // namespace
}  // namespace engine::testing
