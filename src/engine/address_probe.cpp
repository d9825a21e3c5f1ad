#include "engine/address_probe.h"

#include "common/platform/net/sockets.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <cstring>

#include "engine/engine_services.h"
#include "link/messages.h"
#include "link/phone_link.h"

namespace engine {
namespace {

std::optional<uint16_t> parsePort(const std::string& text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + unsigned(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return uint16_t(value);
}

}  // namespace

std::optional<PhoneAddress> parsePhoneAddress(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::string s(text, strnlen(text, 256));
  std::string host = s, port;
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string::npos) return std::nullopt;
    host = s.substr(1, close - 1);
    std::string rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else if (std::count(s.begin(), s.end(), ':') == 1) {
    size_t colon = s.find(':');
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    if (port.empty()) return std::nullopt;
  }
  PhoneAddress result;
  if (!port.empty()) {
    auto p = parsePort(port);
    if (!p) return std::nullopt;
    result.streamPort = *p;
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(&result.address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&result.address);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
  } else {
    return std::nullopt;
  }
  return result;
}

AddressProbe::AddressProbe(const PhoneAddress& target, double waitSeconds, Done done)
    : target_(target), waitSeconds_(waitSeconds), done_(std::move(done)) {
  thread_ = std::thread([this] { run(); });
}

AddressProbe::~AddressProbe() {
  if (thread_.joinable()) thread_.join();
}

void AddressProbe::run() {
  sockaddr_storage info = target_.address;
  if (info.ss_family == AF_INET)
    reinterpret_cast<sockaddr_in*>(&info)->sin_port = htons(kInfoPort);
  else
    reinterpret_cast<sockaddr_in6*>(&info)->sin6_port = htons(kInfoPort);

  EngineEnvironment& env = engineEnvironment();
  std::unique_ptr<PhoneLink> link = env.makeTcpLink(this);
  bool started = link && env.startTcpLink(*link, reinterpret_cast<sockaddr*>(&info), PhoneId{});
  std::optional<ProbedPhone> result;
  if (started) {
    std::unique_lock lock(lock_);
    changed_.wait_for(lock, std::chrono::duration<double>(waitSeconds_),
                      [&] { return ended_ || phone_.has_value(); });
    result = phone_;
  }
  link.reset();  // ends the probe's connection; no listener call follows
  done_(result);
  finished_ = true;
}

void AddressProbe::linkConnectFailed(PhoneLink&) {
  std::lock_guard lock(lock_);
  ended_ = true;
  changed_.notify_all();
}

void AddressProbe::linkClosed(PhoneLink&) {
  std::lock_guard lock(lock_);
  ended_ = true;
  changed_.notify_all();
}

void AddressProbe::linkMessage(PhoneLink&, const uint8_t* message, size_t length) {
  auto type = messageTypeOf(message, length);
  auto a = type == uint8_t(MessageType::PhoneAnnouncement) ? readPhoneAnnouncement(message, length)
                                                           : std::nullopt;
  std::lock_guard lock(lock_);
  if (a && !a->id.isZero() && !phone_) phone_ = ProbedPhone{a->id, a->kind, std::string(a->name)};
  else if (!a) ended_ = true;  // the first message was not an announcement
  changed_.notify_all();
}

}  // namespace engine
