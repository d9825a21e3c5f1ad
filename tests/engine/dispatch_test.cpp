// What each message from a phone does, seen on the link it came from and at the host.

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "directory/error_record.h"
#include "engine/engine_fixture.h"
#include "link/messages.h"

namespace engine::testing {
namespace {

// Feeds single phone messages into a connected engine slot and checks three places: the answers on
// the link, the calls at the host and the link state in the directory. The fixture makes one
// engine, connects it to one phone and sets that phone back to Idle, so a test sees only what its
// own messages change. Results are read right after a message is delivered, without waiting. The
// host callbacks are plain functions that write into namespace-level variables, so tests reset
// what they are about to compare.
std::string joinedText;
int32_t joinedValue = 0;
void onTextList(int32_t, const char* text, int32_t n) {
  joinedText = text;
  joinedValue = n;
}
// What onPasscode returns to the engine; 0 means the host has no passcode for this phone.
uint64_t passcodeKey = 0;
std::string askedName;
uint64_t onPasscode(int32_t, const uint8_t*, const char* name) {
  askedName = name;
  return passcodeKey;
}
std::vector<int32_t> reports;
// Replaces the whole list, whereas onStatus appends and adds 100, so a status value of 3 shows up
// as 103.
void onQuad(int32_t, int32_t a, int32_t b, int32_t c, int32_t d) { reports = {a, b, c, d}; }
void onStatus(int32_t, int32_t v) { reports.push_back(100 + v); }

class DispatchTest : public EngineFixture {
 protected:
  void SetUp() override {
    // The base class has to be set up first; the engines and the environment used below come from
    // it.
    EngineFixture::SetUp();
    makeEngines(1);
    addNetworkPhone(id, "Phone A");
    // The slot's own link: only a link the slot owns can become its active link.
    ASSERT_TRUE(engines[0]->connect(id));
    link = env.lastLink();
    phoneDirectory().reset(id);  // as before any message: Idle
    reports.clear();
  }
  PhoneId id = makeId(5);
  FakeLink* link = nullptr;
};

TEST_F(DispatchTest, FormatOfferRepliesInOrder) {
  // Written before the offer, so the record goes out as message 12, between the first answer and
  // the decoder choice.
  writeErrorRecord("so", 104);
  link->deliver(formatOffer({{1280, 720, 30}}));
  EXPECT_EQ(link->sentTypes(), (std::vector<uint8_t>{17, 12, 11, 26}));
  auto sent = link->sent();
  // The text starts at offset 12, and the stored "so" and 104 go out with "we:" in front.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&sent[1][12])), "we:so:104");
  EXPECT_EQ(loadU32(&sent[3][12]), 0u);  // camera use not yet known
  EXPECT_EQ(loadU32(&sent[2][8]), 1u);   // H.264

  // The record went with the first phone; a second offer without a decoder sends no choice.
  env.h264DecoderWorks = false;
  link->clearSent();
  link->deliver(formatOffer({{1280, 720, 30}}));
  EXPECT_EQ(link->sentTypes(), (std::vector<uint8_t>{17, 26}));
}

TEST_F(DispatchTest, HevcOfferFallsBackToH264) {
  env.hevcDecoderWorks = false;
  link->deliver(formatOffer({{1920, 1080, 30}}, true));
  // No error record is waiting here, so the choice is the second message, not the third as in the
  // test above. Its value 1 is H.264 although HEVC was offered.
  auto sent = link->sent();
  ASSERT_EQ(link->sentTypes(), (std::vector<uint8_t>{17, 11, 26}));
  EXPECT_EQ(loadU32(&sent[1][8]), 1u);
  EXPECT_EQ(env.decodersMade.load(), 1);
}

TEST_F(DispatchTest, PingCarriesTheRecordOnce) {
  writeErrorRecord("mc", 119);
  link->deliver(phoneMessage(3, 4));
  link->deliver(phoneMessage(3, 4));
  // The record goes out ahead of the first ping's answer, and the second ping gets its answer
  // alone.
  EXPECT_EQ(link->sentTypes(), (std::vector<uint8_t>{12, 4, 4}));
  EXPECT_EQ(link->sent()[1].size(), 4u);
  // 268 bytes leave 256 for the text, which starts at offset 12.
  EXPECT_EQ(link->sent()[0].size(), 268u);
}

TEST_F(DispatchTest, TextListIsJoined) {
  engines[0]->setCallbacks({.onTextListReport = onTextList});
  struct Case {
    std::vector<std::string> names;
    std::string text;
  } cases[] = {{{"a", "b", "c"}, "a/b/c"}, {{"solo"}, "solo"}, {{}, ""}};
  for (const Case& c : cases) {
    // Makes sure the callback really ran: for the empty list the expected text is "", which a
    // skipped call could otherwise leave behind.
    joinedText = "unset";
    link->deliver(textList(c.names, 42));
    EXPECT_EQ(joinedText, c.text);
    EXPECT_EQ(joinedValue, 42);
  }
}

TEST_F(DispatchTest, PasscodeAnswerXorsTheKeyAndNeedsOne) {
  engines[0]->setPasscodeQuery(onPasscode);
  auto challenge = phoneMessage(23, 16);
  storeU32(&challenge[8], 0x11111111);
  storeU32(&challenge[12], 0x22222222);

  // With a zero key nothing is sent, but the phone is marked PasscodeRequired and the host is
  // asked with the phone's stored name.
  passcodeKey = 0;
  link->deliver(challenge);
  EXPECT_TRUE(link->sent().empty());
  EXPECT_EQ(phoneDirectory().linkStateOf(id), LinkState::PasscodeRequired);
  EXPECT_EQ(askedName, "Phone A");

  passcodeKey = 0x0F0F0F0F'F0F0F0F0ull;
  link->deliver(challenge);
  auto sent = link->sent();
  ASSERT_EQ(sent.size(), 1u);
  // The answer has the challenge's own type and size: 0x17 is 23 and 0x10 is 16.
  EXPECT_EQ(loadU32(&sent[0][0]), 0x17000010u);
  // The low half of the key goes with the first word and the high half with the second, giving
  // 0xE1E1E1E1 and 0x2D2D2D2D.
  EXPECT_EQ(loadU32(&sent[0][8]), 0x11111111u ^ 0xF0F0F0F0u);
  EXPECT_EQ(loadU32(&sent[0][12]), 0x22222222u ^ 0x0F0F0F0Fu);
}

TEST_F(DispatchTest, StreamingIsRecordedOnceAndReported) {
  status = onStatus;
  link->deliver(formatOffer({{640, 360, 30}}));
  // After the offer, this message makes the phone Streaming. The packet that follows is pushed to
  // the decoder but causes no second report.
  link->deliver(phoneMessage(5, 4));
  auto packet = phoneMessage(8, 20);
  link->deliver(packet);
  EXPECT_EQ(phoneDirectory().linkStateOf(id), LinkState::Streaming);
  EXPECT_EQ(reports, (std::vector<int32_t>{103}));  // one report, for the first change
  EXPECT_EQ(env.videoPushes.load(), 1);
}

TEST_F(DispatchTest, AnnouncementRenamesThePhoneOfTheLink) {
  // The announcement carries id 77, but the link belongs to phone 5; the new name goes to the
  // link's phone and the announced id is ignored.
  link->deliver(announcement(makeId(77), 2, "Renamed"));
  EXPECT_EQ(phoneDirectory().phoneName(id), "Renamed");
  EXPECT_EQ(phoneDirectory().phoneName(makeId(77)), "Phone");  // nothing created
}

// Every report the phone sends reaches its own host callback with its fields in order, and
// leaves the stream as it was; a stream stop ends the stream but keeps the link.
std::vector<std::string> calls;
// Relies on default stream formatting, so 3.0f is recorded as "3". The floats used below are exact
// in binary and short in decimal, which keeps the text comparison stable.
template <typename... T>
void record(const char* what, T... v) {
  std::ostringstream o;
  o << what;
  ((o << ' ' << v), ...);
  calls.push_back(o.str());
}
void onButton(int32_t s, int32_t a, int32_t b) { record("button", s, a, b); }
void onQuadA(int32_t s, int32_t a, int32_t b, int32_t c, int32_t d) { record("quadA", s, a, b, c, d); }
void onQuadB(int32_t s, int32_t a, int32_t b, int32_t c, int32_t d) { record("quadB", s, a, b, c, d); }
void onTriple(int32_t s, float x, float y, float z, int32_t n) { record("triple", s, x, y, z, n); }
void onFloatQuad(int32_t s, float a, float b, float c, float d) { record("floatQuad", s, a, b, c, d); }
void onFocus(int32_t s, int32_t n, float x) { record("focus", s, n, x); }
void onText(int32_t s, const char* text, int32_t n) { record("text", s, text, n); }
void onStatusCall(int32_t s, int32_t v) { record("status", s, v); }

// Builds a message of a 4-byte header followed by the words: two words make 12 bytes, at offsets 4
// and 8.
std::vector<uint8_t> withWords(uint8_t type, std::vector<uint32_t> words) {
  auto m = phoneMessage(type, 4 + 4 * words.size());
  for (size_t i = 0; i < words.size(); ++i) storeU32(&m[4 + 4 * i], words[i]);
  return m;
}
// The overload is chosen by the argument's type, so a float field needs a literal such as 100.0f;
// a plain 100 would be stored as an integer.
uint32_t bitsOf(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}
uint32_t bitsOf(int32_t i) { return uint32_t(i); }

TEST_F(DispatchTest, EachMessageTypeReachesItsCallbackAndEffect) {
  struct Case {
    const char* what;
    std::vector<uint8_t> message;
    std::vector<std::string> calls;
    bool streamGoesOn;
  } cases[] = {
      {"ButtonEvent", withWords(16, {bitsOf(-7), 9}), {"button 0 -7 9"}, true},
      {"IntQuadA", withWords(19, {bitsOf(-1), 2, 3, 4}), {"quadA 0 -1 2 3 4"}, true},
      {"FloatTriple", withWords(20, {bitsOf(1.5f), bitsOf(-2.25f), bitsOf(3.0f), bitsOf(-8)}),
       {"triple 0 1.5 -2.25 3 -8"}, true},
      {"FloatQuad", withWords(21, {bitsOf(0.5f), bitsOf(-1.0f), bitsOf(2.75f), bitsOf(100.0f)}),
       {"floatQuad 0 0.5 -1 2.75 100"}, true},
      {"IntQuadB", withWords(22, {5, bitsOf(-6), 7, bitsOf(-8)}), {"quadB 0 5 -6 7 -8"}, true},
      {"FocusDistance", withWords(25, {bitsOf(-3), bitsOf(0.125f)}), {"focus 0 -3 0.125"}, true},
      {"TextList", textList({"front", "back"}, -2), {"text 0 front/back -2"}, true},
      {"StreamStop", phoneMessage(2, 4), {"status 0 0"}, false},
  };
  engines[0]->setCallbacks({.onButtonEventReport = onButton,
                            .onIntQuadAReport = onQuadA,
                            .onFloatTripleReport = onTriple,
                            .onFloatQuadReport = onFloatQuad,
                            .onIntQuadBReport = onQuadB,
                            .onFocusDistanceReport = onFocus,
                            .onTextListReport = onText});
  status = onStatusCall;
  const uint8_t control[] = {0x0E, 0, 0, 4};
  for (const Case& c : cases) {
    // Every case starts from a new connection, because the stream stop leaves the slot without a
    // current phone. The phone must be back in the directory before refresh can choose it.
    engines[0]->disconnect();
    phoneDirectory().clear();
    addNetworkPhone(id, "Phone A");
    engines[0]->refresh();  // chooses the phone; the engine is not open, so connect by hand
    ASSERT_EQ(engines[0]->currentPhone(), id) << c.what;
    ASSERT_TRUE(engines[0]->connect(id)) << c.what;
    FakeLink* active = env.lastLink();
    ASSERT_NE(active, nullptr) << c.what;
    active->deliver(formatOffer({{640, 360, 30}}));
    active->deliver(phoneMessage(5, 4));
    ASSERT_EQ(phoneDirectory().linkStateOf(id), LinkState::Streaming) << c.what;
    // Connecting and starting the stream have reported statuses of their own; only calls caused by
    // the message under test may remain.
    calls.clear();
    active->clearSent();

    active->deliver(c.message);
    EXPECT_EQ(calls, c.calls) << c.what;
    EXPECT_TRUE(active->sent().empty()) << c.what;  // none of these is answered
    bool streaming = phoneDirectory().linkStateOf(id) == LinkState::Streaming;
    EXPECT_EQ(streaming, c.streamGoesOn) << c.what;
    EXPECT_EQ(engines[0]->currentPhone() == id, c.streamGoesOn) << c.what;
    // Whether a bare control message can be sent shows if the slot still has an active link. It
    // comes after the check for an empty sent list, since a successful send would add to that
    // list.
    EXPECT_EQ(engines[0]->sendOnActiveLink(control, sizeof control), c.streamGoesOn) << c.what;
    EXPECT_EQ(env.lastLink(), active) << c.what;  // the link itself stays
    engines[0]->disconnect();
  }
}

TEST_F(DispatchTest, MeaninglessAndShortMessagesDoNothing) {
  engines[0]->setCallbacks({.onIntQuadAReport = onQuad, .onTextListReport = onTextList});
  // Types 4, 11, 12, 17 and 26 are ones the engine itself sends; coming from a phone they have no
  // effect.
  for (uint8_t type : {0, 4, 6, 11, 12, 13, 15, 17, 18, 26, 27, 200, 255}) link->deliver(phoneMessage(type, 24));
  // Each shorter than its fields: an audio packet of 7 bytes, a quad of 19, a text list whose
  // count needs more names than it holds, an offer whose count runs past its end.
  link->deliver(phoneMessage(7, 7));
  link->deliver(phoneMessage(19, 19));
  auto list = textList({"a"}, 1);
  // The count at offset 4 now claims two names while the message holds one.
  storeU32(&list[4], 2);
  link->deliver(list);
  auto offer = formatOffer({{640, 360, 30}});
  // The count at offset 8 claims 1000 formats while one is present.
  storeU32(&offer[8], 1000);
  link->deliver(offer);
  // One byte less than a full challenge, whose second word ends at byte 16. The final Idle check
  // shows that it did not mark the phone PasscodeRequired.
  link->deliver(phoneMessage(23, 15));
  link->deliver(phoneMessage(8, 7));
  EXPECT_TRUE(link->sent().empty());
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(env.videoPushes.load(), 0);
  EXPECT_EQ(phoneDirectory().linkStateOf(id), LinkState::Idle);
}

}  // namespace
}  // namespace engine::testing
