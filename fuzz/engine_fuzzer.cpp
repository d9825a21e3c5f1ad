// A slot's engine fed the messages of one phone, as its link thread would hand them over, with
// the rest of its world faked: nothing it does with them may fault, and it must still tear down.

#include <arpa/inet.h>

#include <memory>

#include "directory/phone_directory.h"
#include "engine/engine.h"
#include "engine/fake_environment.h"
#include "fuzz_support.h"

using namespace engine;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::makePrivateWorld("engine");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static testing::FakeEnvironment env;
  static std::atomic<EngineStatusCallback> status{nullptr};
  setEngineEnvironment(&env);
  {
    Engine engine(1, 0, &status);
    testing::FakeLink link(&engine);
    link.phoneId.bytes[0] = 5;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(4699);
    phoneDirectory().phoneFound(link.phoneId, 2, "Phone", reinterpret_cast<sockaddr*>(&a), htons(4699));
    fuzz::forEachMessage(data, size, [&](const uint8_t* m, size_t n) {
      link.listener()->linkMessage(link, m, n);
    });
    for (const auto& sent : link.sent()) {
      FUZZ_CHECK(sent.size() >= 4);
      FUZZ_CHECK((uint32_t(sent[0]) | uint32_t(sent[1]) << 8 | uint32_t(sent[2]) << 16) == sent.size());
    }
    link.listener()->linkClosed(link);
  }
  phoneDirectory().clear();
  setEngineEnvironment(nullptr);
  return 0;
}
