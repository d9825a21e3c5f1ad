#pragma once
// One or more engines built directly, with the fake environment and private settings.

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "directory/phone_directory.h"
#include "engine/engine.h"
#include "engine/fake_environment.h"
#include "engine/phone_messages.h"
#include "support/settings_sandbox.h"

namespace engine::testing {

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    settings.emplace();
    ASSERT_TRUE(settings->ready());
    setEngineEnvironment(&env);
  }
  void TearDown() override {
    engines.clear();
    setEngineEnvironment(nullptr);
    phoneDirectory().clear();
    settings.reset();
  }
  Engine& makeEngines(int count) {
    for (int i = 0; i < count; ++i) engines.push_back(std::make_unique<Engine>(count, i, &status));
    return *engines[0];
  }
  static sockaddr_in loopback(uint16_t port = 4699) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }
  void addNetworkPhone(const PhoneId& id, const char* name, int32_t kind = 2) {
    sockaddr_in a = loopback();
    phoneDirectory().phoneFound(id, kind, name, reinterpret_cast<sockaddr*>(&a), htons(4699));
  }

  // The slot's link to the phone is made and is the slot's own, so that what a test delivers
  // on it counts: the phone turns Connecting only after the slot has stored the link (a link
  // that merely exists may not be the slot's yet).
  bool linkIsTheSlots(EngineCore& e, const PhoneId& id) {
    return e.currentPhone() == id && phoneDirectory().linkStateOf(id) == LinkState::Connecting &&
           env.lastLink() != nullptr;
  }

  FakeEnvironment env;
  std::atomic<EngineStatusCallback> status{nullptr};
  std::vector<std::unique_ptr<Engine>> engines;
  std::optional<::engine::testing_support::SettingsSandbox> settings;
};

}  // namespace engine::testing
