/*
 * Turns a typed address into a PhoneAddress and finds out whether a phone answers there.
 * AddressProbe works on its own thread: run() gathers candidate addresses, from the literal or a
 * name lookup, and probeOne() tries them in turn until one announces a phone. The link's callbacks
 * leave their outcome in phone_, ended_ and endReason_ under lock_ and wake the waiting thread
 * through changed_. The result, empty when no candidate answered, goes to done_ on the probe's
 * thread unless the probe was cancelled.
 */
#include "engine/address_probe.h"

#include "common/platform/net/sockets.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/log.h"
#include "engine/engine_services.h"
#include "link/messages.h"
#include "link/phone_link.h"

namespace engine {
namespace {

// Candidates are tried one after another, each with its own wait, so this bounds the total: at 3 s
// per address, eight of them wait 24 s at most.
constexpr size_t kMaxAddressesTried = 8;

// Five digits at most keep value below 100000, so it cannot overflow before the range check.
// "00080" gives 80, while "0", "65536" and "+80" are refused.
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

// "STREAM" or "STREAM/INFO".
bool parsePorts(const std::string& text, PhoneAddress& out) {
  // Without a slash, substr(0, npos) is the whole text and infoPort keeps its default. "5000/5001"
  // sets both ports; "5000/" fails on the empty second part. A failure can leave streamPort
  // already set, so the caller must discard the result.
  size_t slash = text.find('/');
  auto stream = parsePort(text.substr(0, slash));
  if (!stream) return false;
  out.streamPort = *stream;
  if (slash == std::string::npos) return true;
  auto info = parsePort(text.substr(slash + 1));
  if (!info) return false;
  out.infoPort = *info;
  return true;
}

// A host name of RFC 1123 labels: letters, digits and '-', none empty or longer than 63, none
// starting or ending with '-'; 253 characters at most, one final dot allowed. A name whose last
// label reads as a number ("12345", "127.1", "1.0x7f", "0x7f000001") is refused: the system
// resolver would take it for an IPv4 address in one of the old numeric forms.
bool isHostName(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  std::string body = name.back() == '.' ? name.substr(0, name.size() - 1) : name;
  if (body.empty()) return false;
  size_t start = 0;
  // The bound includes body.size() to catch an empty last label: "a.." loses one dot and becomes
  // "a.", whose second label starts at 2, the size, and has length 0. That length is tested first,
  // which keeps body[start] and body[end - 1] in range.
  while (start <= body.size()) {
    size_t end = body.find('.', start);
    if (end == std::string::npos) end = body.size();
    size_t length = end - start;
    if (length == 0 || length > 63 || body[start] == '-' || body[end - 1] == '-') return false;
    for (size_t i = start; i < end; ++i) {
      char c = body[i];
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    start = end + 1;
  }
  std::string last = body.substr(body.rfind('.') == std::string::npos ? 0 : body.rfind('.') + 1);
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  auto isHexDigit = [&](char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  if (std::all_of(last.begin(), last.end(), isDigit)) return false;
  // A bare "0x" counts as hexadecimal too, since all_of is true for an empty range.
  bool hex = last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
             std::all_of(last.begin() + 2, last.end(), isHexDigit);
  return !hex;
}

// Any family other than AF_INET is written as IPv6, so callers must pass one of the two.
void setPort(sockaddr_storage& a, uint16_t port) {
  if (a.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&a)->sin_port = htons(port);
  else reinterpret_cast<sockaddr_in6*>(&a)->sin6_port = htons(port);
}

std::string addressText(const sockaddr_storage& a) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (a.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a)->sin_addr, text, sizeof text);
  else if (a.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr, text, sizeof text);
  return text;
}

}  // namespace

std::optional<PhoneAddress> parsePhoneAddress(const char* text) {
  if (text == nullptr) return std::nullopt;
  // At most 300 bytes are read, so a text without an early terminator is not scanned further.
  // Reaching 300 means the text may go on, and it is refused rather than cut short.
  std::string s(text, strnlen(text, 300));
  if (s.size() >= 300) return std::nullopt;
  PhoneAddress result;
  std::string host = s;
  bool bracketed = false;
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string::npos) return std::nullopt;
    // The second argument is a length: in "[::1]:80" the closing bracket is at 4, so three
    // characters are taken, "::1", and ":80" is left as the rest.
    host = s.substr(1, close - 1);
    bracketed = true;
    std::string rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':' || !parsePorts(rest.substr(1), result)) return std::nullopt;
    }
  } else if (std::count(s.begin(), s.end(), ':') == 1) {
    // Exactly one colon separates a host from its ports. Two or more without brackets are taken as
    // a bare IPv6 address, which therefore can carry ports only in the bracketed form.
    size_t colon = s.find(':');
    host = s.substr(0, colon);
    if (!parsePorts(s.substr(colon + 1), result)) return std::nullopt;
  }
  // Both pointers view the same storage. The family is written only once a form has matched, and
  // brackets admit IPv6 alone: IPv4 is not tried for them, nor is a host name.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&result.address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&result.address);
  if (!bracketed && inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    result.literal = true;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    result.literal = true;
  } else if (bracketed || !isHostName(host)) {
    return std::nullopt;
  }
  result.host = host;
  return result;
}

AddressProbe::AddressProbe(const PhoneAddress& target, double waitSeconds, std::string label, Done done)
    : target_(target), waitSeconds_(waitSeconds), label_(std::move(label)), done_(std::move(done)) {
  // Started in the body, when all members are initialized, because run() uses them at once.
  thread_ = std::thread([this] { run(); });
}

// The flag is set under lock_ so that probeOne() cannot miss the wake-up between testing it and
// going to sleep. A name lookup in progress is not interrupted, so the join may wait for it. The
// probe must not be destroyed from inside done_, which runs on the very thread joined here.
AddressProbe::~AddressProbe() {
  {
    std::lock_guard lock(lock_);
    cancelled_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void AddressProbe::run() {
  std::vector<sockaddr_storage> candidates;
  if (target_.literal) {
    candidates.push_back(target_.address);
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    net::SocketLibrary socketLibrary;  // name lookups need the socket library started
    int r = getaddrinfo(target_.host.c_str(), nullptr, &hints, &found);
    // A failed lookup leaves candidates empty, so the loop below is skipped and done_ still
    // receives an empty result.
    if (r != 0) {
      logLine(LogLevel::Warning, "%s: host name not resolved: %s", label_.c_str(), gai_strerror(r));
    } else {
      for (addrinfo* a = found; a != nullptr && candidates.size() < kMaxAddressesTried; a = a->ai_next) {
        if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > sizeof(sockaddr_storage))
          continue;
        // Zeroing the whole storage and clearing the port make the memcmp below meaningful, as
        // bytes beyond the copied address would otherwise differ at random.
        sockaddr_storage s{};
        std::memcpy(&s, a->ai_addr, a->ai_addrlen);
        setPort(s, 0);
        bool seen = std::any_of(candidates.begin(), candidates.end(), [&](const sockaddr_storage& c) {
          return std::memcmp(&c, &s, sizeof s) == 0;
        });
        if (!seen) candidates.push_back(s);
      }
      freeaddrinfo(found);
      logLine(LogLevel::Info, "%s: host name resolved to %zu address(es)", label_.c_str(), candidates.size());
    }
  }

  std::optional<ProbedPhone> result;
  for (const sockaddr_storage& address : candidates) {
    const char* why = nullptr;
    result = probeOne(address, why);
    std::string where = addressText(address);
    if (result) {
      logLine(LogLevel::Info, "%s: phone \"%s\" answered at %s, info port %u", label_.c_str(),
              result->name.c_str(), where.c_str(), unsigned(target_.infoPort));
      break;
    }
    if (why != nullptr)
      logLine(LogLevel::Warning, "%s: %s, info port %u: %s", label_.c_str(), where.c_str(),
              unsigned(target_.infoPort), why);
    else
      logLine(LogLevel::Warning, "%s: %s, info port %u: no announcement in time (%.1f s)", label_.c_str(),
              where.c_str(), unsigned(target_.infoPort), waitSeconds_);
    // Checked between candidates, so a cancelled probe does not open a connection to the next
    // address.
    std::lock_guard lock(lock_);
    if (cancelled_) break;
  }
  bool cancelled;
  {
    std::lock_guard lock(lock_);
    cancelled = cancelled_;
  }
  // Called without lock_, so the callback does not hold up link callbacks or the destructor's
  // flag. A cancel arriving after the check does not stop the call; the destructor then waits
  // until it has returned.
  if (!cancelled) done_(result);
  finished_ = true;
}

std::optional<ProbedPhone> AddressProbe::probeOne(const sockaddr_storage& address, const char*& why) {
  {
    // Clears what the previous candidate left behind. Its link is already gone, so no late
    // callback can write here again.
    std::lock_guard lock(lock_);
    ended_ = false;
    endReason_ = nullptr;
    phone_.reset();
  }
  sockaddr_storage info = address;
  setPort(info, target_.infoPort);
  EngineEnvironment& env = engineEnvironment();
  std::unique_ptr<PhoneLink> link = env.makeTcpLink(this);
  bool started = link && env.startTcpLink(*link, reinterpret_cast<sockaddr*>(&info), PhoneId{});
  std::optional<ProbedPhone> result;
  why = "the connection could not be started";
  if (started) {
    std::unique_lock lock(lock_);
    // The predicate is tested before sleeping, so an answer that came between starting the link
    // and this line is not missed.
    changed_.wait_for(lock, std::chrono::duration<double>(waitSeconds_),
                      [&] { return cancelled_ || ended_ || phone_.has_value(); });
    result = phone_;
    // On a plain timeout endReason_ is still null, which run() logs as no announcement in time.
    why = cancelled_ && !ended_ && !phone_ ? "cancelled" : endReason_;
  }
  // lock_ has been released by now; a listener call still in progress needs it to finish.
  link.reset();  // ends the probe's connection; no listener call follows
  // Stores the candidate itself, not info, so the info port does not end up in the result.
  if (result) result->address = address;
  return result;
}

void AddressProbe::linkConnectFailed(PhoneLink&) {
  std::lock_guard lock(lock_);
  ended_ = true;
  endReason_ = "connection refused or unreachable";
  changed_.notify_all();
}

void AddressProbe::linkClosed(PhoneLink&) {
  std::lock_guard lock(lock_);
  ended_ = true;
  // Keeps a more exact reason that linkConnectFailed() or linkMessage() set before the close.
  if (endReason_ == nullptr) endReason_ = "closed without an announcement";
  changed_.notify_all();
}

void AddressProbe::linkMessage(PhoneLink&, const uint8_t* message, size_t length) {
  auto type = messageTypeOf(message, length);
  auto a = type == uint8_t(MessageType::PhoneAnnouncement) ? readPhoneAnnouncement(message, length)
                                                           : std::nullopt;
  std::lock_guard lock(lock_);
  // The first announcement with a nonzero id wins and later ones do not replace it. One with a
  // zero id neither succeeds nor ends the wait, so a later message can still answer. The name is
  // copied into a string because phone_ is read on the probe's thread after this call.
  if (a && !a->id.isZero() && !phone_) phone_ = ProbedPhone{a->id, a->kind, std::string(a->name), {}};
  else if (!a && !ended_) {  // the first message was not an announcement
    ended_ = true;
    endReason_ = "the answer was not an announcement";
  }
  changed_.notify_all();
}

}  // namespace engine
