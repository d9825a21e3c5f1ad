/*
 * Pins the byte layout of the messages exchanged with the phone and the limits within which they
 * are read. The builders are compared with bytes written out by hand, so a change of the format
 * shows up here even if builder and reader change together. The readers are given hand-made blocks
 * whose true size, declared length and entry count can disagree, and must return nothing when the
 * fields do not fit. A message is a 32-bit little-endian header word, with the type in the top
 * byte and the total length below it, followed by its fields.
 */
#include "link/messages.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace engine {
namespace {

using Bytes = std::vector<uint8_t>;

// Turns the fixed-size result of a builder into a vector, so that messages of different sizes fit
// in one table.
template <size_t N>
Bytes bytesOf(const WireMessage<N>& m) {
  return Bytes(m.begin(), m.end());
}

// Writes each word low byte first whatever the byte order of the machine: 0x12000010 gives 10 00
// 00 12.
Bytes le32(std::initializer_list<uint32_t> words) {
  Bytes b;
  for (uint32_t w : words)
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(w >> (8 * i)));
  return b;
}

TEST(MessageBuilders, BytesOnTheWire) {
  struct Case {
    const char* name;
    Bytes built;
    Bytes expected;
  };
  // The length in a header counts the header itself: FormatChoice has 6 words, 24 bytes, hence
  // 0x18 under type 0x0b. Floats are given by their bit patterns, such as 0x3f000000 for 0.5. The
  // passcode answer is the first two arguments XORed with the third, low word first: 0x11111111 ^
  // 0xffff0000 = 0xeeee1111 and 0xf0f0f0f0 ^ 0x0000ffff = 0xf0f00f0f.
  const Case cases[] = {
      {"PingReply", bytesOf(buildPingReply()), {0x04, 0x00, 0x00, 0x04}},
      {"Focus", bytesOf(buildFocus(0.5f, -1.0f, 0xff)),
       le32({0x12000010, 0x3f000000, 0xbf800000, 0x000000ff})},
      {"FocusDistance", bytesOf(buildFocusDistance(-3, 2.0f)),
       le32({0x1900000c, 0xfffffffd, 0x40000000})},
      {"EngineInfo", bytesOf(buildEngineInfo()), le32({0x1100000c, 12, 15})},
      {"FrameTiming", bytesOf(buildFrameTiming(1.5f, 0.25f, 0.0f)),
       le32({0x09000010, 0x3fc00000, 0x3e800000, 0})},
      {"FormatChoice", bytesOf(buildFormatChoice(VideoCodec::Hevc, 1920, 1080, 30.0f)),
       le32({0x0b000018, 1, 2, 1920, 1080, 0x41f00000})},
      {"CameraStatus", bytesOf(buildCameraStatus(4, 3, 2)), le32({0x1a000010, 4, 3, 2})},
      {"PasscodeAnswer",
       bytesOf(buildPasscodeAnswer(0x11111111, 0xf0f0f0f0, 0x0000ffff'ffff0000ull)),
       le32({0x17000010, 0, 0xeeee1111, 0xf0f00f0f})},
      {"RawButtonEvent", bytesOf(buildRawButtonEvent(4, -2)),
       le32({0x1000000c, 4, 0xfffffffe})},
  };
  for (const Case& c : cases) EXPECT_EQ(c.built, c.expected) << c.name;
  // The header word 0x1a000010 travels as 10 00 00 1a.
  auto status = buildCameraStatus(0, 0, 0);
  EXPECT_EQ(Bytes(status.begin(), status.begin() + 4), (Bytes{0x10, 0x00, 0x00, 0x1a}));
}

// The message has a fixed size of 268 bytes: the header, two words, and a 256-byte text field from
// offset 12.
TEST(MessageBuilders, ErrorReportTextIsBoundedAndZeroFilled) {
  auto m = buildErrorReport("we:so:104");
  ASSERT_EQ(m.size(), 268u);
  EXPECT_EQ(Bytes(m.begin(), m.begin() + 12), le32({0x0c00010c, 12, 15}));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&m[12])), "we:so:104");
  // Starts behind the 9 characters of the text. A leftover byte here would send stray memory to
  // the phone.
  for (size_t i = 12 + 9; i < m.size(); ++i) ASSERT_EQ(m[i], 0) << i;

  std::string longText(300, 'x');
  auto cut = buildErrorReport(longText);
  // Of 300 characters 254 are kept, so the last two bytes of the field stay zero and a reader
  // finds the end of the text.
  for (size_t i = 0; i < 254; ++i) ASSERT_EQ(cut[12 + i], 'x') << i;
  EXPECT_EQ(cut[12 + 254], 0);
  EXPECT_EQ(cut[12 + 255], 0);

  auto empty = buildErrorReport({});
  for (size_t i = 12; i < empty.size(); ++i) ASSERT_EQ(empty[i], 0);
}

TEST(MessageBuilders, ButtonEventValueByCode) {
  struct Case {
    int32_t code;
    int32_t value;
    std::optional<uint32_t> sent;  // raw value word, or nothing sent
  };
  // The codes fall into groups. 2, 3, 5 and 10 send 0 in place of the value given; 4, 6, 9 and 14
  // send the integer unchanged, so -7 goes out as 0xfffffff9; 11 sends 2. Codes 7 and 8 send a
  // float, the value divided by 10000: 5000 gives 0.5. Code 7 turns -5 into -1.0, whereas code 8
  // keeps the fraction of a negative value.
  const Case cases[] = {
      {2, 99, 0},           {3, -1, 0},           {5, 7, 0},          {10, 1, 0},
      {4, -7, 0xfffffff9},  {6, 123, 123},        {9, 1, 1},          {14, 65536, 65536},
      {7, -5, 0xbf800000},  // -1.0
      {7, 5000, 0x3f000000},  // 0.5
      {7, 0, 0x00000000},   {8, -2500, 0xbe800000},  // -0.25 stays negative
      {8, 10000, 0x3f800000}, {11, 77, 2},
      {12, 1, std::nullopt}, {0, 0, std::nullopt}, {1, 0, std::nullopt},
      {13, 0, std::nullopt}, {15, 0, std::nullopt}, {-4, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    auto m = buildButtonEvent(c.code, c.value);
    // Has to stop the test on a mismatch, since c.sent is dereferenced below once m holds a
    // message.
    ASSERT_EQ(m.has_value(), c.sent.has_value()) << "code " << c.code;
    if (!m) continue;
    Bytes expected = le32({0x1000000c, uint32_t(c.code), *c.sent});
    EXPECT_EQ(bytesOf(*m), expected) << "code " << c.code << " value " << c.value;
  }
}

// A message in a heap block of exactly its size, so that reading past it trips ASan.
struct Exact {
  std::unique_ptr<uint8_t[]> data;
  size_t size;
};
// size is what the caller holds and declared is what the header claims, so a test can make the two
// disagree. The block starts zeroed, and below 4 bytes there is no room for a header, so none is
// written.
Exact makeMessage(uint8_t type, size_t size, uint32_t declared) {
  Exact m{std::make_unique<uint8_t[]>(size), size};
  if (size >= 4) storeU32(m.data.get(), MessageHeader::make(type, declared).word);
  return m;
}

TEST(MessageReaders, ShortMessagesAreDroppedWhole) {
  using Reader = std::function<bool(const uint8_t*, size_t)>;
  struct Case {
    const char* name;
    uint8_t type;
    // Smallest length, header included, that holds the fixed fields.
    size_t minimum;
    Reader read;
  };
  const Case cases[] = {
      {"PhoneAnnouncement", 1, 280,
       [](const uint8_t* p, size_t n) { return readPhoneAnnouncement(p, n).has_value(); }},
      {"AudioPacket", 7, 8,
       [](const uint8_t* p, size_t n) { return readAudioPacket(p, n).has_value(); }},
      {"VideoPacket", 8, 8,
       [](const uint8_t* p, size_t n) { return readVideoPacket(p, n).has_value(); }},
      {"FormatOffer", 10, 12,
       [](const uint8_t* p, size_t n) { return readFormatOffer(p, n).has_value(); }},
      {"PasscodeChallenge", 23, 16,
       [](const uint8_t* p, size_t n) { return readPasscodeChallenge(p, n).has_value(); }},
      {"TextList", 24, 12,
       [](const uint8_t* p, size_t n) { return readTextList(p, n).has_value(); }},
      {"Quad", 19, 20, [](const uint8_t* p, size_t n) { return readQuad(p, n).has_value(); }},
      {"ButtonEvent", 16, 12,
       [](const uint8_t* p, size_t n) { return readButtonEvent(p, n).has_value(); }},
      {"FocusDistance", 25, 12,
       [](const uint8_t* p, size_t n) { return readFocusDistance(p, n).has_value(); }},
  };
  for (const Case& c : cases) {
    // Covers an empty block, a cut header, a bare header, one byte too few and the exact minimum,
    // with the block size also used as the declared length.
    for (size_t size : {size_t(0), size_t(3), size_t(4), c.minimum - 1, c.minimum}) {
      auto m = makeMessage(c.type, size, uint32_t(size));
      EXPECT_EQ(c.read(m.data.get(), m.size), size >= c.minimum) << c.name << " size " << size;
    }
    // A header that claims less than the fields need is short, whatever follows it.
    auto claimsLess = makeMessage(c.type, c.minimum + 8, uint32_t(c.minimum - 1));
    EXPECT_FALSE(c.read(claimsLess.data.get(), claimsLess.size)) << c.name;
    // A header that claims more than the caller holds is bounded by what is held.
    auto claimsMore = makeMessage(c.type, c.minimum - 1, 4'000'000);
    EXPECT_FALSE(c.read(claimsMore.data.get(), claimsMore.size)) << c.name;
  }
  EXPECT_FALSE(messageTypeOf(nullptr, 0));
  auto ping = makeMessage(3, 4, 4);
  EXPECT_EQ(messageTypeOf(ping.data.get(), ping.size), 3);
}

TEST(MessageReaders, CountsThatOverrunTheMessageDropIt) {
  struct Case {
    uint8_t type;
    size_t entry;
    uint32_t count;
    size_t size;
    bool kept;
  };
  // The fixed part is 12 bytes for both types. Two text entries need 12 + 2 * 256 = 524 bytes, so
  // 523 drops the message. Two of the large counts wrap to something that seems to fit: in 32 bits
  // 12 * 0x15555556 is 8 and 256 * 0x01000001 is 256. A bounds check that multiplies in 32 bits
  // would let them through.
  const Case cases[] = {
      {10, 12, 0, 12, true},         {10, 12, 2, 36, true},  {10, 12, 3, 36, false},
      {10, 12, 0xffffffff, 36, false}, {10, 12, 0x15555556, 36, false},  // 12 × count wraps 32 bits
      {24, 256, 0, 12, true},        {24, 256, 1, 268, true}, {24, 256, 2, 523, false},
      {24, 256, 0xffffffff, 268, false}, {24, 256, 0x01000001, 268, false},
  };
  for (const Case& c : cases) {
    auto m = makeMessage(c.type, c.size, uint32_t(c.size));
    // The count sits at offset 8 in a format offer and at offset 4 in a text list.
    storeU32(m.data.get() + (c.type == 10 ? 8 : 4), c.count);
    bool kept = c.type == 10 ? readFormatOffer(m.data.get(), m.size).has_value()
                             : readTextList(m.data.get(), m.size).has_value();
    EXPECT_EQ(kept, c.kept) << "type " << int(c.type) << " count " << c.count;
  }
}

TEST(MessageReaders, FieldsAtTheirOffsets) {
  auto a = makeMessage(1, 280, 280);
  for (int i = 0; i < 16; ++i) a.data[4 + i] = uint8_t(i + 1);
  // Two bytes, the low one first: 07 01 reads as 0x0107.
  a.data[20] = 0x07;
  a.data[21] = 0x01;
  std::memset(&a.data[24], 'n', 256);  // no zero byte: the name ends with its field
  auto announcement = readPhoneAnnouncement(a.data.get(), a.size);
  ASSERT_TRUE(announcement);
  EXPECT_EQ(announcement->id.bytes[0], 1);
  EXPECT_EQ(announcement->id.bytes[15], 16);
  EXPECT_EQ(announcement->kind, 0x0107);
  EXPECT_EQ(announcement->name, std::string(256, 'n'));
  EXPECT_EQ(announcement->nameField.size(), 256u);

  auto offer = makeMessage(10, 36, 36);
  // The block is otherwise zero up to the count, so this byte is what makes hevcOffered true.
  offer.data[6] = 0x03;
  storeU32(&offer.data[8], 2);
  storeU32(&offer.data[12], 1280);
  storeU32(&offer.data[16], 720);
  storeF32(&offer.data[20], 30.0f);
  // Second entry, at 12 + 12 = 24: an entry holds width, height and frame rate in 4 bytes each.
  storeU32(&offer.data[24], 640);
  storeU32(&offer.data[28], 480);
  storeF32(&offer.data[32], 15.0f);
  auto f = readFormatOffer(offer.data.get(), offer.size);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->hevcOffered());
  ASSERT_EQ(f->count, 2u);
  EXPECT_EQ(f->format(1).width, 640u);
  EXPECT_EQ(f->format(1).height, 480u);
  EXPECT_EQ(f->format(0).fps, 30.0f);

  auto video = makeMessage(8, 13, 13);
  storeF32(&video.data[4], 2.5f);
  auto v = readVideoPacket(video.data.get(), video.size);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->timestamp, 2.5f);
  EXPECT_EQ(v->data.size(), 5u);
  // The packet points into the message instead of copying it, so the message must outlive it.
  EXPECT_EQ(v->data.data(), video.data.get() + 8);

  auto challenge = makeMessage(23, 16, 16);
  storeU32(&challenge.data[8], 0xaabbccdd);
  storeU32(&challenge.data[12], 0x11223344);
  auto c = readPasscodeChallenge(challenge.data.get(), challenge.size);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->challengeLow, 0xaabbccddu);
  EXPECT_EQ(c->challengeHigh, 0x11223344u);

  // Type 20 here and 19 in the table of short messages: readQuad takes both. Its four 4-byte slots
  // start at offset 4, so slot 3 lies at 4 + 3 * 4 = 16.
  auto quad = makeMessage(20, 20, 20);
  storeF32(&quad.data[4], 1.25f);
  storeI32(&quad.data[16], -9);
  auto q = readQuad(quad.data.get(), quad.size);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->asFloat(0), 1.25f);
  EXPECT_EQ(q->asInt(3), -9);

  auto distance = makeMessage(25, 12, 12);
  storeI32(&distance.data[4], -2);
  storeF32(&distance.data[8], 0.75f);
  auto d = readFocusDistance(distance.data.get(), distance.size);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->a, -2);
  EXPECT_EQ(d->b, 0.75f);
}

// Each name gets a field of 256 bytes. A shorter name is followed by the zeros of the fresh block,
// while one of 256 bytes fills its field with no end mark.
Exact textList(const std::vector<std::string>& names, int32_t value) {
  size_t size = 12 + 256 * names.size();
  auto m = makeMessage(24, size, uint32_t(size));
  storeU32(&m.data[4], uint32_t(names.size()));
  storeI32(&m.data[8], value);
  for (size_t i = 0; i < names.size(); ++i)
    std::memcpy(&m.data[12 + 256 * i], names[i].data(), std::min<size_t>(names[i].size(), 256));
  return m;
}

TEST(MessageReaders, TextListJoinsNamesWithinBounds) {
  struct Case {
    std::vector<std::string> names;
    size_t capacity;
    std::string joined;
  };
  const std::string full(256, 'z');  // fills its field without a zero byte
  // The capacity counts the closing zero: with 5, abc/def keeps 4 characters, and with 1 only the
  // empty string fits. A name that fills its field has to end at the field's edge, or the next
  // name would run into it.
  const Case cases[] = {
      {{"a", "b", "c"}, 64, "a/b/c"},
      {{"only"}, 64, "only"},
      {{}, 64, ""},
      {{"abc", "def"}, 5, "abc/"},  // cut to capacity - 1
      {{"abc"}, 1, ""},
      {{full, "q"}, 1024, full + "/q"},
  };
  for (const Case& c : cases) {
    auto m = textList(c.names, -6);
    auto t = readTextList(m.data.get(), m.size);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->value, -6);
    EXPECT_EQ(t->count, c.names.size());
    // Allocated at exactly the stated capacity, so that ASan catches a write past the end.
    auto out = std::make_unique<char[]>(c.capacity);
    size_t n = joinTextList(*t, out.get(), c.capacity);
    EXPECT_EQ(std::string(out.get()), c.joined);
    // The returned length leaves out the closing zero.
    EXPECT_EQ(n, c.joined.size());
  }
}

}  // namespace
}  // namespace engine
