/*
 * Routes one received message to its effect, synchronously on the caller's thread. The type byte
 * picks a case, a reader from messages.h checks the size and extracts the fields where there are
 * any, and then the target is called, the directory updated or a reply sent on the same link. A
 * reader that returns nullopt ends the case before any side effect. The only state kept between
 * calls is the per-thread text buffer of the TextList case.
 */
#include "link/dispatcher.h"

#include "link/dispatch_target.h"
#include "link/error_record.h"
#include "link/link_directory.h"
#include "link/messages.h"
#include "link/phone_link.h"

#include <cstring>
#include <vector>

namespace engine {
namespace {

template <typename Message>
void reply(PhoneLink& link, const Message& m) {
  link.send(m.data(), m.size());
}

// Runs for each video packet, so the state is read first and recordLinkState, which brings a
// refresh and status reports with it, is called only when the link is not yet Streaming.
void markStreaming(DispatchTarget& target, LinkDirectory& directory, PhoneLink& link) {
  if (directory.linkStateOf(link.phoneId) != LinkState::Streaming)
    target.recordLinkState(link, LinkState::Streaming);
}

}  // namespace

void dispatchMessage(DispatchTarget& target, LinkDirectory& directory, PhoneLink& link,
                     const uint8_t* message, size_t length) {
  auto type = messageTypeOf(message, length);
  if (!type) return;
  switch (MessageType(*type)) {
    case MessageType::PhoneAnnouncement: {
      auto a = readPhoneAnnouncement(message, length);
      if (!a) return;
      // updateIdentity takes a reference to a 256-byte char array, which a span cannot bind to,
      // hence the copy. A name that fills the whole field has no terminating zero.
      char name[kPhoneNameFieldSize];
      std::memcpy(name, a->nameField.data(), sizeof name);
      directory.updateIdentity(a->id, link.phoneId, name, a->kind);
      target.refreshAllSlots();
      return;
    }
    case MessageType::StreamStop:
      target.recordLinkState(link, LinkState::Idle);
      target.stopStreaming();
      return;
    case MessageType::Ping:
      target.onPing(link);
      reportErrorRecord(link);
      reply(link, buildPingReply());
      return;
    case MessageType::StreamActive:
      markStreaming(target, directory, link);
      target.onStreamActive();
      return;
    case MessageType::AudioPacket: {
      auto p = readAudioPacket(message, length);
      // onAudioPacket is promised a packet that is never empty, yet the reader accepts a message
      // with nothing after its header.
      if (!p || p->packet.empty()) return;
      target.onAudioPacket(p->packet.data(), p->packet.size());
      return;
    }
    case MessageType::VideoPacket: {
      auto p = readVideoPacket(message, length);
      if (!p) return;
      markStreaming(target, directory, link);
      target.onVideoPacket(p->data.data(), p->data.size(), p->timestamp);
      return;
    }
    case MessageType::FormatOffer: {
      // The reader serves only as a check here: its fields are dropped and onStreamConfig gets the
      // raw message, cut to its declared length. An offer whose list does not fit gets no reply.
      auto bytes = messageBytes(message, length);
      if (!readFormatOffer(message, length)) return;
      reply(link, buildEngineInfo());
      reportErrorRecord(link);
      target.onStreamConfig(link, bytes.data(), bytes.size());
      return;
    }
    case MessageType::ButtonEvent: {
      auto b = readButtonEvent(message, length);
      if (b) target.onButtonEvent(b->code, b->value);
      return;
    }
    case MessageType::IntQuadA:
    case MessageType::FloatTriple:
    case MessageType::FloatQuad:
    case MessageType::IntQuadB: {
      auto q = readQuad(message, length);
      if (!q) return;
      // The default branch stands for IntQuadB, as the outer labels admit just four types. A type
      // added to them needs its own case here or it is reported as IntQuadB.
      switch (MessageType(*type)) {
        case MessageType::IntQuadA:
          target.onIntQuadA(q->asInt(0), q->asInt(1), q->asInt(2), q->asInt(3));
          break;
        case MessageType::FloatTriple:
          target.onFloatTriple(q->asFloat(0), q->asFloat(1), q->asFloat(2), q->asInt(3));
          break;
        case MessageType::FloatQuad:
          target.onFloatQuad(q->asFloat(0), q->asFloat(1), q->asFloat(2), q->asFloat(3));
          break;
        default:
          target.onIntQuadB(q->asInt(0), q->asInt(1), q->asInt(2), q->asInt(3));
          break;
      }
      return;
    }
    case MessageType::FocusDistance: {
      auto f = readFocusDistance(message, length);
      if (f) target.onFocusDistance(f->a, f->b);
      return;
    }
    case MessageType::TextList: {
      auto t = readTextList(message, length);
      if (!t) return;
      // Grows to the largest list seen on this link thread, then stays.
      static thread_local std::vector<char> text;
      // Room for 256 characters and a separator per name, plus the final zero, so joinTextList
      // never cuts. Two names get 2 * 257 + 1 = 515 bytes and need at most 514; a count of 0 gives
      // 1 byte and an empty text.
      size_t needed = size_t(t->count) * (kTextListNameSize + 1) + 1;
      if (text.size() < needed) text.resize(needed);
      joinTextList(*t, text.data(), text.size());
      // The pointer leads into the thread's buffer, which the next TextList on this thread
      // overwrites.
      target.onTextList(text.data(), t->value);
      return;
    }
    case MessageType::PasscodeChallenge: {
      auto c = readPasscodeChallenge(message, length);
      if (!c) return;
      target.recordLinkState(link, LinkState::PasscodeRequired);
      // A key of 0 means there is no answer to give: the link stays recorded as PasscodeRequired
      // and nothing is sent.
      uint64_t key = target.passcodeHashFor(link.phoneId);
      if (key != 0) reply(link, buildPasscodeAnswer(c->challengeLow, c->challengeHigh, key));
      return;
    }
    case MessageType::FrameTiming:
      target.onFrameTiming();
      return;
    case MessageType::Type14:
      target.onType14();
      return;
    default:
      return;  // types that mean nothing here, and those only the engine sends
  }
}

}  // namespace engine
