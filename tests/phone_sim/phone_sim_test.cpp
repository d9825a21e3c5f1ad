// The simulator as other tests use it: a child process on loopback, checked byte by byte.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <opus.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "common/byte_order.h"
#include "sim_messages.h"
#include "sim_process.h"
#include "testmedia/test_picture.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace engine::sim {
namespace {

// Talks to the simulator over loopback TCP and compares its messages with the expected bytes, then
// tests the message describer, the report builder and the passcode key by direct calls. A message
// starts with a little-endian word that holds the type in its top byte and the whole length,
// header included, in the other three. readMessage cuts the stream by that length, and sendWords
// writes messages whose header the caller has already put together. The receive time-out set on
// each connection turns a silent simulator into a failed read instead of a hang.
int connectLoopback(int port, double timeoutSeconds = 5.0) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  // Splits the time into whole seconds and microseconds: 0.5 becomes 0 and 500000.
  timeval tv{long(timeoutSeconds), long((timeoutSeconds - long(timeoutSeconds)) * 1e6)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Reads up to n bytes; fewer on time-out or end of stream.
size_t readBytes(int fd, uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    // TCP may deliver a message in pieces, so the loop asks for the rest each time. Time-out,
    // error and end of stream all end it, and the caller sees only a short count.
    ssize_t r = recv(fd, p + got, n - got, 0);
    if (r <= 0) break;
    got += size_t(r);
  }
  return got;
}

// One whole message (header included), or nullopt on time-out, end of stream or a bad length.
std::optional<std::vector<uint8_t>> readMessage(int fd) {
  std::vector<uint8_t> m(4);
  if (readBytes(fd, m.data(), 4) != 4) return std::nullopt;
  // Drops the type byte: 0x0b000018 gives a length of 24.
  uint32_t length = loadU32(m.data()) & 0xFFFFFF;
  // A length under 4 would make length - 4 below wrap round to a huge number; the upper bound
  // limits what a bad header can make us allocate.
  if (length < 4 || length > 4'000'000) return std::nullopt;
  m.resize(length);
  if (readBytes(fd, m.data() + 4, length - 4) != length - 4) return std::nullopt;
  return m;
}

// The first word must already carry the type and the total length, as nothing is added here.
void sendWords(int fd, std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> m(4 * words.size());
  size_t i = 0;
  for (uint32_t w : words) storeU32(m.data() + 4 * i++, w);
  // MSG_NOSIGNAL makes a send to a closed connection fail this check instead of killing the test
  // binary with SIGPIPE.
  ASSERT_EQ(::send(fd, m.data(), m.size(), MSG_NOSIGNAL), ssize_t(m.size()));
}

// Copies the bits unchanged, so 1.0f becomes 0x3f800000; a cast would convert the value to the
// integer 1.
uint32_t f32Bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

void sendFormatChoice(int fd, uint32_t codec, uint32_t w, uint32_t h, float fps) {
  // Type 11 and 0x18 = 24 bytes, which is six words of four.
  sendWords(fd, {0x0b000018, 1, codec, w, h, f32Bits(fps)});
}

const char kId[] = "00112233445566778899aabbccddeeff";

TEST(PhoneSimInfoPort, AnswersWithOneAnnouncementAndStaysOpen) {
  struct Case {
    const char* infoType;
    uint8_t expectedType;
  };
  for (Case c : {Case{"1", 1}, Case{"2", 2}}) {
    SimProcess sim({"--info-port", "0", "--stream-port", "0", "--id", kId, "--kind", "7", "--name", "Test Phone",
                    "--info-type", c.infoType});
    int port = sim.portFrom("info-port");
    ASSERT_GT(port, 0) << sim.allLines();
    // The read below asks for more than will come and so has to run into the time-out; half a
    // second keeps that wait short.
    int fd = connectLoopback(port, 0.5);
    ASSERT_GE(fd, 0);
    uint8_t answer[300] = {};
    // Exactly 280 bytes, then silence on a connection that stays open until we close it.
    ASSERT_EQ(readBytes(fd, answer, sizeof answer), 280u) << "type " << c.infoType;
    // With the connection open and nothing to read, recv gives -1 and EAGAIN. A closed connection
    // would give 0.
    EXPECT_EQ(recv(fd, answer, 1, MSG_DONTWAIT), -1) << "closed by the simulator";
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(loadU32(answer), uint32_t(c.expectedType) << 24 | 280);
    const uint8_t id[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                            0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    EXPECT_EQ(std::memcmp(answer + 4, id, 16), 0);
    EXPECT_EQ(loadU16(answer + 20), 7);
    EXPECT_STREQ(reinterpret_cast<const char*>(answer + 24), "Test Phone");
    EXPECT_NE(sim.waitFor("info client connected"), "");
    // Our side has to close first, because the log line waited for next reports exactly that.
    close(fd);
    EXPECT_NE(sim.waitFor("info client closed"), "") << sim.allLines();
    EXPECT_EQ(sim.stop(), 0) << sim.allLines();
  }
}

// Owns its three FFmpeg objects and frees them at the end. One instance must see all pictures of
// its codec in order, since later pictures may be coded as changes to earlier ones.
struct Decoder {
  AVCodecContext* context = nullptr;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  explicit Decoder(AVCodecID id) {
    const AVCodec* codec = avcodec_find_decoder(id);
    context = avcodec_alloc_context3(codec);
    avcodec_open2(context, codec, nullptr);
  }
  ~Decoder() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
  }
  // The frame number and size of the picture in this access unit.
  std::optional<uint32_t> decode(const uint8_t* data, size_t size, int& width, int& height) {
    // The packet only borrows the caller's bytes: it holds no buffer reference, so freeing the
    // packet leaves them alone. The cast is needed because the field is not const.
    packet->data = const_cast<uint8_t*>(data);
    packet->size = int(size);
    // Expects a picture straight back for each access unit; a decoder that holds one back for
    // later also ends in nullopt.
    if (avcodec_send_packet(context, packet) < 0 || avcodec_receive_frame(context, frame) < 0) return std::nullopt;
    width = frame->width;
    height = frame->height;
    testmedia::PictureView view{frame->data[0], size_t(frame->linesize[0]) * frame->height, frame->linesize[0],
                                frame->width,   frame->height,                               testmedia::PixelLayout::I420};
    return testmedia::readFrameNumber(view);
  }
};

// First NAL byte after the start code: an HEVC keyframe opens with its VPS (0x40).
bool opensHevcKeyframe(const std::vector<uint8_t>& m) {
  // The payload starts at offset 8. If its third byte is 1, the start code is 00 00 01 and the NAL
  // begins at 11; otherwise it is 00 00 00 01 and the NAL begins at 12.
  size_t at = m[8 + 2] == 1 ? 11 : 12;
  return m.size() > at && m[at] == 0x40;
}

TEST(PhoneSimStream, StreamsTheChosenFormatAndFollowsANewChoice) {
  SimProcess sim({"--info-port", "-1", "--stream-port", "0", "--formats", "320x180@30,640x360@25", "--hevc"});
  int port = sim.portFrom("stream-port");
  ASSERT_GT(port, 0) << sim.allLines();
  int fd = connectLoopback(port);
  ASSERT_GE(fd, 0);

  auto first = readMessage(fd);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 280u);
  EXPECT_EQ((*first)[3], 1);
  auto offer = readMessage(fd);
  ASSERT_TRUE(offer);
  // A 12-byte head, then 12 bytes for each of the two formats: 36 in all.
  ASSERT_EQ(offer->size(), 12u + 2 * 12);
  EXPECT_EQ((*offer)[3], 10);
  EXPECT_EQ((*offer)[6] & 1, 1);
  EXPECT_EQ(loadU32(offer->data() + 8), 2u);
  // The second format starts at 12 + 12 = 24, with width, height and frame rate four bytes apart.
  EXPECT_EQ(loadU32(offer->data() + 24), 640u);
  EXPECT_EQ(loadU32(offer->data() + 28), 360u);
  EXPECT_FLOAT_EQ(loadF32(offer->data() + 32), 25.0f);

  sendFormatChoice(fd, 1, 320, 180, 30.0f);
  // The codec changes in mid-stream, so each one gets its own decoder with its own state.
  Decoder h264(AV_CODEC_ID_H264), hevc(AV_CODEC_ID_HEVC);
  int opusError = 0;
  OpusDecoder* opus = opus_decoder_create(48000, 1, &opusError);
  // 5760 samples are 120 ms at 48 kHz, the most one Opus packet can hold. The packets checked
  // below decode to 960, or 20 ms.
  std::vector<int16_t> pcm(5760);
  bool active = false, switched = false, choiceSent = false;
  int audio = 0, hevcPictures = 0;
  std::optional<uint32_t> last;
  float lastTimestamp = -1;
  // Ends after eight pictures in the new format; if the stream stalls before that, readMessage
  // times out and the assertion stops the test.
  while (hevcPictures < 8) {
    auto m = readMessage(fd);
    ASSERT_TRUE(m) << sim.allLines();
    uint8_t type = (*m)[3];
    if (type == 5) active = true;
    if (type == 7) {
      ASSERT_GE(m->size(), 9u);
      EXPECT_EQ(opus_decode(opus, m->data() + 8, int(m->size() - 8), pcm.data(), int(pcm.size()), 0), 960);
      ++audio;
    }
    if (type != 8) continue;
    ASSERT_TRUE(active) << "StreamActive comes before the first picture";
    float timestamp = loadF32(m->data() + 4);
    EXPECT_GE(timestamp, lastTimestamp);
    lastTimestamp = timestamp;
    // Pictures in the old format may still arrive after the new choice is sent, so the decoder
    // changes only at the first HEVC keyframe and then stays changed.
    if (choiceSent && !switched) switched = opensHevcKeyframe(*m);
    int w = 0, h = 0;
    std::optional<uint32_t> number = (switched ? hevc : h264).decode(m->data() + 8, m->size() - 8, w, h);
    ASSERT_TRUE(number) << (switched ? "hevc" : "h264") << " picture after " << (last ? int(*last) : -1);
    // The first picture must be 0 and each later one its predecessor plus one, so a picture lost
    // or repeated at the switch fails here.
    EXPECT_EQ(*number, last ? *last + 1 : 0) << "pictures are numbered 0, 1, 2, ... across encoder changes";
    last = number;
    EXPECT_EQ(w, switched ? 640 : 320);
    EXPECT_EQ(h, switched ? 360 : 180);
    if (switched) ++hevcPictures;
    // By now eleven pictures, 0 to 10, have been decoded in the first format.
    if (*number == 10 && !choiceSent) {
      sendFormatChoice(fd, 2, 640, 360, 25.0f);
      choiceSent = true;
    }
  }
  opus_decoder_destroy(opus);
  EXPECT_GE(audio, 10);
  EXPECT_NE(sim.waitFor("recv FormatChoice codec=2 640x360@25.0"), "");

  // A length the framing cannot hold: the simulator drops the connection and keeps serving.
  sendWords(fd, {0x0a000000 | 4'000'001});
  uint8_t drain[65536];
  ssize_t r;
  // Messages sent before the close are still queued and have to be read before the end of the
  // stream shows. A result of 0 is the close, -1 a time-out or an error.
  while ((r = recv(fd, drain, sizeof drain, 0)) > 0) {
  }
  EXPECT_EQ(r, 0) << "connection closed rather than timed out";
  close(fd);
  EXPECT_NE(sim.waitFor("recv broken length=4000001"), "") << sim.allLines();
  // A fresh connection that is greeted with an announcement shows the simulator outlived the
  // broken one.
  int again = connectLoopback(port);
  auto announcement = readMessage(again);
  ASSERT_TRUE(announcement);
  EXPECT_EQ((*announcement)[3], 1);
  close(again);
  EXPECT_EQ(sim.stop(), 0) << sim.allLines();
}

TEST(PhoneSimStream, OffersFormatsOnlyAfterTheRightPasscode) {
  SimProcess sim({"--info-port", "-1", "--stream-port", "0", "--no-audio", "--passcode-challenge",
                  "0123456789abcdef", "--passcode", "secret"});
  int fd = connectLoopback(sim.portFrom("stream-port"));
  ASSERT_GE(fd, 0);
  ASSERT_EQ((*readMessage(fd))[3], 1);
  // Published FNV-1a 64 of the ASCII text "secret".
  uint64_t key = 0xcbf29ce484222325ull;
  // XOR first, then multiply, as FNV-1a requires. The cast to an unsigned byte makes no difference
  // for ASCII text such as this.
  for (char c : std::string("secret")) key = (key ^ uint8_t(c)) * 0x100000001b3ull;
  uint64_t challenge = 0x0123456789abcdefull;

  // The first try is wrong in a single bit. Each round starts by reading a challenge, so the
  // second round also proves that a wrong answer brings another challenge rather than an offer.
  for (uint64_t tried : {key ^ 1, key}) {
    auto m = readMessage(fd);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->size(), 16u);
    EXPECT_EQ((*m)[3], 23) << "challenge, not an offer, while the passcode is not settled";
    // The challenge travels low half first: 0x89abcdef at offset 8, then 0x01234567 at 12.
    EXPECT_EQ(loadU32(m->data() + 8), 0x89abcdefu);
    EXPECT_EQ(loadU32(m->data() + 12), 0x01234567u);
    // The reply is the challenge XORed with the key, also sent low half first, under type 23 and
    // length 16.
    uint64_t answer = challenge ^ tried;
    sendWords(fd, {0x17000010, 0, uint32_t(answer), uint32_t(answer >> 32)});
  }
  auto offer = readMessage(fd);
  ASSERT_TRUE(offer);
  EXPECT_EQ((*offer)[3], 10);
  EXPECT_NE(sim.waitFor("passcode key="), "");
  EXPECT_NE(sim.waitFor("passcode key=").find(" ok"), std::string::npos) << sim.allLines();
  close(fd);
  EXPECT_EQ(sim.stop(), 0) << sim.allLines();
}

TEST(SimMessages, EngineMessagesAreReadWithinTheirLength) {
  auto bytes = [](std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> m(4 * words.size());
    size_t i = 0;
    for (uint32_t w : words) storeU32(m.data() + 4 * i++, w);
    return m;
  };
  // 12 bytes of head and a 256-byte text field make 268, or 0x10c in the header. The zero fill
  // ends the nine characters copied in without a terminator.
  std::vector<uint8_t> error(268, 0);
  storeU32(error.data(), 0x0c00010c);
  storeU32(error.data() + 4, 12);
  storeU32(error.data() + 8, 15);
  std::memcpy(error.data() + 12, "we:so:104", 9);
  struct Case {
    std::vector<uint8_t> message;
    const char* line;
  };
  const Case cases[] = {
      {bytes({0x0b000018, 1, 1, 1280, 720, f32Bits(30.0f)}), "recv FormatChoice codec=1 1280x720@30.0"},
      {bytes({0x1a000010, 1, 0, 2}), "recv CameraStatus slotCount=1 slot=0 use=2"},
      {bytes({0x1100000c, 12, 15}), "recv EngineInfo 12 15"},
      {error, "recv ErrorReport we:so:104"},
      {bytes({0x1000000c, 3, uint32_t(-1)}), "recv ButtonEvent code=3 value=-1"},
      {bytes({0x1900000c, 5, f32Bits(0.5f)}), "recv FocusDistance a=5 b=0.500"},
      {bytes({0x12000010, f32Bits(0.25f), f32Bits(0.75f), 1}), "recv Focus x=0.250 y=0.750 flag=1"},
      {bytes({0x04000004}), "recv PingReply length=4"},
      {bytes({0x09000010, f32Bits(2.0f), 0, 0}), "recv FrameTiming ts=2.0000 decode=0.00000 output=0.00000"},
      // Shorter than the layout: reported, not read past the end (ASan checks the buffers).
      {bytes({0x1a000008, 1}), "recv CameraStatus short length=8"},
      {bytes({0x0b000010, 1, 1, 1280}), "recv FormatChoice short length=16"},
      {bytes({0x2a000004}), "recv type=42 length=4"},
  };
  for (const Case& c : cases) {
    std::optional<std::string> line = describeEngineMessage(c.message.data(), uint32_t(c.message.size()), true);
    // A missing line turns into "(none)", so a failure prints that next to the expected text.
    EXPECT_EQ(line.value_or("(none)"), c.line);
  }
  // Index 8 is the FrameTiming case, so a case inserted before it would shift this check to
  // another message.
  EXPECT_EQ(describeEngineMessage(cases[8].message.data(), 16, false), std::nullopt) << "timings are only counted";
}

TEST(SimMessages, ReportsFromTheCommandLine) {
  struct Case {
    const char* form;
    // nullopt stands for a form that buildReport must refuse, such as "raw:123", whose three hex
    // digits are not whole bytes.
    std::optional<std::vector<uint32_t>> words;  // expected message as little-endian words
  };
  const Case cases[] = {
      {"intquada:1,-2,3,4", std::vector<uint32_t>{0x13000014, 1, uint32_t(-2), 3, 4}},
      {"floattriple:1.5,2,3,-7", std::vector<uint32_t>{0x14000014, f32Bits(1.5f), f32Bits(2), f32Bits(3), uint32_t(-7)}},
      {"button:9,1", std::vector<uint32_t>{0x1000000c, 9, 1}},
      {"focusdistance:2,0.5", std::vector<uint32_t>{0x1900000c, 2, f32Bits(0.5f)}},
      {"stop", std::vector<uint32_t>{0x02000004}},
      {"raw:10000000", std::vector<uint32_t>{0x00000010}},
      {"intquada:1,2,3", std::nullopt},
      {"button:x,1", std::nullopt},
      {"raw:123", std::nullopt},
      {"nonsense", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<std::vector<uint8_t>> m = buildReport(c.form);
    // Once both sides agree on having a value, the words can be read below without a further
    // check.
    ASSERT_EQ(m.has_value(), c.words.has_value()) << c.form;
    if (!m) continue;
    ASSERT_EQ(m->size(), 4 * c.words->size()) << c.form;
    for (size_t i = 0; i < c.words->size(); ++i) EXPECT_EQ(loadU32(m->data() + 4 * i), (*c.words)[i]) << c.form;
  }
  std::optional<std::vector<uint8_t>> list = buildReport("textlist:7:a/bc/d");
  ASSERT_TRUE(list);
  // The text after the second colon is split at each slash, and every item gets 256 bytes: 12 + 3
  // * 256 = 780.
  ASSERT_EQ(list->size(), 12u + 3 * 256);
  EXPECT_EQ(loadU32(list->data()), 0x18000000u | (12 + 3 * 256));
  EXPECT_EQ(loadU32(list->data() + 4), 3u);
  EXPECT_EQ(loadU32(list->data() + 8), 7u);
  // The second item starts one 256-byte slot after the head, at offset 268.
  EXPECT_STREQ(reinterpret_cast<const char*>(list->data() + 12 + 256), "bc");
  // No text means no items, not one empty item, so just the head remains.
  EXPECT_EQ(buildReport("textlist:7:")->size(), 12u);

  // The host's key: FNV-1a with sign-extended bytes.
  EXPECT_EQ(passcodeKey(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(passcodeKey("a"), 0xaf63dc4c8601ec8cull);
  // As a signed char, 0xe9 widens to 0xffffffffffffffe9, so the XOR also flips the upper 56 bits.
  // An unsigned byte would give another key.
  uint64_t signExtended = (0xcbf29ce484222325ull ^ 0xffffffffffffffe9ull) * 0x100000001b3ull;
  EXPECT_EQ(passcodeKey("\xe9"), signExtended);
}

}  // namespace
}  // namespace engine::sim
