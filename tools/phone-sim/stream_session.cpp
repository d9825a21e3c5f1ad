/*
 * Plays the phone's side of one engine connection. A reader thread receives engine messages and
 * hands format choices and passcode results to the streamer through fields guarded by stateLock_,
 * waking it with wake_. The streamer sends the announcement, waits for the passcode if one is set,
 * offers the formats, and after a choice encodes and sends video while a third thread sends audio.
 * Whichever thread finds the connection broken calls endConnection, which makes the others leave
 * their loops.
 */
#include "stream_session.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <stdexcept>

#include "common/byte_order.h"
#include "common/message_header.h"
#include "event_log.h"
#include "sim_socket.h"
#include "testmedia/opus_encoder_stream.h"
#include "testmedia/test_picture.h"
#include "testmedia/video_encoder.h"

namespace engine::sim {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

Clock::time_point after(Clock::time_point t, double seconds) {
  return t + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

// Keeps a reference to the options, so they must outlive the session. Without a challenge the
// passcode counts as accepted from the start, and the offer goes out at once. The threads start
// last because they use the other members straight away.
StreamSession::StreamSession(int fd, const SimOptions& options, std::string peer)
    : options_(options), peer_(std::move(peer)), fd_(fd), passcodeAccepted_(!options.passcodeChallenge) {
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (options_.stopReadingAfter >= 0) {
    // A small window, so the engine's sends block soon once nothing is read.
    int small = 4096;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  logLine("client connected %s", peer_.c_str());
  reader_ = std::thread([this] { readLoop(); });
  streamer_ = std::thread([this] { streamLoop(); });
}

// The order matters: stop unblocks the threads, the joins wait for them, and only then is the
// descriptor closed, so no thread can use a number the system has given to something else. The
// streamer has joined the audio thread by then.
StreamSession::~StreamSession() {
  stop();
  reader_.join();
  streamer_.join();
  close(fd_);
}

void StreamSession::stop() { endConnection(); }

// May be called from several threads and more than once. It takes stateLock_, so callers must not
// hold it; setting the flag under the lock keeps a waiter from missing the wake-up between its
// check and its sleep.
void StreamSession::endConnection() {
  {
    std::lock_guard<std::mutex> hold(stateLock_);
    closed_ = true;
  }
  wake_.notify_all();
  // Unblocks a recv or a send that waits on a slow engine; the descriptor stays ours until joined.
  shutdown(fd_, SHUT_RDWR);
}

// A negative time switches the fault off; 0 makes it due at once.
bool StreamSession::faultDue(double seconds) const { return seconds >= 0 && secondsSince(connected_) >= seconds; }

// Sends one message of one or two parts. sendLock_ is held for the whole message, so audio and
// video never mix bytes on the wire. A failure ends the session, which takes stateLock_ inside
// sendLock_; never call this with stateLock_ held. True can also mean that the fault dropped the
// message.
bool StreamSession::send(const void* data, size_t length, const void* more, size_t moreLength) {
  if (faultDue(options_.stopSendingAfter)) {
    // Stays connected and reading, sending nothing: the engine's idle time-out is what ends it.
    if (!sendingStopped_.exchange(true)) logLine("fault stop sending");
    return true;
  }
  iovec pieces[2] = {{const_cast<void*>(data), length}, {const_cast<void*>(more), moreLength}};
  std::lock_guard<std::mutex> hold(sendLock_);
  if (!sendAll(fd_, pieces, more ? 2 : 1)) {
    endConnection();
    return false;
  }
  return true;
}

void StreamSession::readLoop() {
  // One message at most kMaxMessageLength long; a longer or impossible length means the
  // stream is broken, since the framing cannot resynchronise.
  std::vector<uint8_t> buffer(kMaxMessageLength);
  while (true) {
    // Checked only between messages: a read already waiting when the time comes still takes and
    // handles one more message.
    if (faultDue(options_.stopReadingAfter)) {
      logLine("fault stop reading");
      std::unique_lock<std::mutex> hold(stateLock_);
      // The thread waits here instead of returning, because leaving the loop would end the
      // connection.
      wake_.wait(hold, [&] { return closed_; });
      break;
    }
    if (!recvAll(fd_, buffer.data(), 4)) {
      logLine("client closed %s", peer_.c_str());
      break;
    }
    MessageHeader header = MessageHeader::read(buffer.data());
    uint32_t length = header.length();
    // The length counts the 4 header bytes too, so a 24-byte message has 20 left to read. A length
    // below 4 would wrap around in the subtraction below, and one above the maximum would overrun
    // the buffer.
    if (length < 4 || length > kMaxMessageLength) {
      logLine("recv broken length=%u type=%u", length, header.type());
      logLine("client closed %s", peer_.c_str());
      break;
    }
    if (!recvAll(fd_, buffer.data() + 4, length - 4)) {
      logLine("client closed %s", peer_.c_str());
      break;
    }
    handle(buffer.data(), length);
  }
  if (frameTimingCount_ > 0 && !options_.timingDetail)
    logLine("recv FrameTiming count=%llu", (unsigned long long)frameTimingCount_);
  // The streamer may be asleep or blocked in a send; this gets it out. The done flag follows last,
  // since finished() reports on it.
  endConnection();
  readerDone_ = true;
}

// Runs on the reader thread only, so frameTimingCount_ needs no lock.
void StreamSession::handle(const uint8_t* m, uint32_t length) {
  uint8_t type = m[3];
  if (type == kFrameTiming) ++frameTimingCount_;
  std::optional<std::string> line =
      describeEngineMessage(m, length, options_.timingDetail || frameTimingCount_ == 1);
  if (line) logLine("%s", line->c_str());

  // The last field read starts at byte 20 and is 4 bytes long, hence 24. Only the newest choice is
  // kept: it replaces one the streamer has not yet picked up.
  if (type == kFormatChoice && length >= 24) {
    Choice c{loadU32(m + 8), loadU32(m + 12), loadU32(m + 16), loadF32(m + 20)};
    {
      std::lock_guard<std::mutex> hold(stateLock_);
      pendingChoice_ = c;
    }
    wake_.notify_all();
  } else if (type == kPasscode && length >= 16 && options_.passcodeChallenge) {
    // The answer is the key XORed with the challenge, low word first, so a second XOR recovers the
    // key: challenge 0x0f and answer 0x3c give 0x33. With no key configured, every answer is
    // accepted.
    uint64_t answer = uint64_t(loadU32(m + 8)) | uint64_t(loadU32(m + 12)) << 32;
    uint64_t key = answer ^ *options_.passcodeChallenge;
    bool ok = !options_.passcodeKey || key == *options_.passcodeKey;
    logLine("passcode key=%016llx %s", (unsigned long long)key, ok ? "ok" : "mismatch");
    {
      std::lock_guard<std::mutex> hold(stateLock_);
      if (ok)
        passcodeAccepted_ = true;
      else
        passcodeRetry_ = true;
    }
    wake_.notify_all();
  }
}

// Each round takes a snapshot of the shared state, sends whatever is due and sleeps until the next
// deadline or a wake-up. The encoder and the local flags belong to this thread alone and need no
// lock.
void StreamSession::streamLoop() {
  const Clock::time_point start = Clock::now();
  std::unique_ptr<testmedia::VideoEncoder> encoder;
  std::vector<uint8_t> offer = buildFormatOffer(options_.hevc, options_.formats);
  auto announcement = buildAnnouncement(options_.identity);
  bool offered = false, streaming = false, reportsSent = options_.reports.empty();
  // With a limit of 0 pictures no choice is ever acted on, so neither StreamActive nor audio
  // starts.
  bool videoDone = options_.frames == uint64_t(0);
  uint64_t frame = 0;
  uint32_t lastClockNumber = 0;
  bool clockNumbered = false;
  double fps = 30;
  Clock::time_point nextVideo{}, nextPing = after(start, options_.pingInterval);
  // The maximum time point stands for no challenge being scheduled.
  Clock::time_point nextChallenge = options_.passcodeChallenge ? start : Clock::time_point::max();
  const Clock::time_point reportTime = after(start, options_.reportDelay);
  uint8_t videoHeader[8];

  bool ok = send(announcement.data(), announcement.size());
  if (ok) logLine("send PhoneAnnouncement");
  while (ok) {
    std::optional<Choice> choice;
    bool passcodeOk;
    {
      std::unique_lock<std::mutex> hold(stateLock_);
      if (closed_) break;
      // Taken out under the lock and used after it is released, since send may need the same lock.
      // A choice that finds no offer sent yet, or the video done, is thereby dropped.
      choice = pendingChoice_;
      pendingChoice_.reset();
      passcodeOk = passcodeAccepted_;
      if (passcodeRetry_) {
        passcodeRetry_ = false;
        nextChallenge = after(Clock::now(), 1.0);  // ask again, as a phone whose passcode was wrong does
      }
    }
    Clock::time_point now = Clock::now();

    if (options_.passcodeChallenge && !passcodeOk && nextChallenge != Clock::time_point::max() &&
        now >= nextChallenge) {
      auto challenge = buildPasscodeChallenge(*options_.passcodeChallenge);
      if (!(ok = send(challenge.data(), challenge.size()))) break;
      logLine("send PasscodeChallenge %016llx", (unsigned long long)*options_.passcodeChallenge);
      // One challenge at a time: the next is scheduled only when a wrong answer sets
      // passcodeRetry_.
      nextChallenge = Clock::time_point::max();
    }
    if (!offered && passcodeOk) {
      if (!(ok = send(offer.data(), offer.size()))) break;
      logLine("send FormatOffer hevc=%d count=%zu", options_.hevc ? 1 : 0, options_.formats.size());
      offered = true;
    }
    if (!reportsSent && now >= reportTime) {
      for (const std::vector<uint8_t>& r : options_.reports) {
        if (!(ok = send(r.data(), r.size()))) break;
        logLine("send report type=%u length=%zu", r.size() >= 4 ? r[3] : 0, r.size());
      }
      reportsSent = true;
    }
    if (options_.pingInterval > 0 && now >= nextPing) {
      auto ping = buildHeaderOnly(kPing);
      if (!(ok = send(ping.data(), ping.size()))) break;
      logLine("send Ping");
      nextPing = after(now, options_.pingInterval);
    }

    if (choice && offered && !videoDone) {
      testmedia::VideoEncoderConfig config;
      config.codec = choice->codec == 2 ? testmedia::VideoCodec::Hevc : testmedia::VideoCodec::H264;
      // Encoders need even sizes; a phone rounds an odd request the same way.
      config.width = int(std::clamp<uint32_t>(options_.width.value_or(choice->width), 16, 4096) & ~1u);
      // Clamping comes first, then the lowest bit is cleared: 1081 becomes 1080, 10 becomes 16 and
      // 5000 becomes 4096.
      config.height = int(std::clamp<uint32_t>(options_.height.value_or(choice->height), 16, 4096) & ~1u);
      float wanted = options_.fps.value_or(choice->fps);
      fps = std::isfinite(wanted) && wanted >= 1 && wanted <= 240 ? wanted : 30.0;
      config.fps = fps;
      config.gop = options_.gop;
      // The old encoder goes before the new one is built. If building throws, the pointer stays
      // null: video pauses until another choice, while the connection carries on.
      encoder.reset();
      try {
        encoder = std::make_unique<testmedia::VideoEncoder>(config);
        logLine("stream codec=%u %dx%d@%.1f encoder=%s", unsigned(config.codec), config.width, config.height, fps,
                encoder->encoderName());
      } catch (const std::exception& e) {
        logLine("error encoder %s", e.what());
      }
      nextVideo = now;
      // Done for the first choice only. A later one just swaps the encoder; assigning a new thread
      // to audio_ while it is still joinable would terminate the process.
      if (!streaming) {
        auto active = buildHeaderOnly(kStreamActive);
        if (!(ok = send(active.data(), active.size()))) break;
        logLine("send StreamActive");
        streaming = true;
        // Its own thread, so that a slow video encoder does not make the sound stutter.
        if (options_.audio) audio_ = std::thread([this] { audioLoop(); });
      }
    }

    if (streaming && !videoDone && encoder && now >= nextVideo) {
      uint32_t number = uint32_t(frame);
      if (options_.clockNumbers) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        number = uint32_t((uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1000000) & testmedia::kFrameNumberMask);
        // A late loop sends its next picture at once, possibly within the same millisecond:
        // numbers must still grow, or the camera side counts the picture as repeated.
        if (clockNumbered && ((number - lastClockNumber) & testmedia::kFrameNumberMask) == 0)
          number = (lastClockNumber + 1) & testmedia::kFrameNumberMask;
        lastClockNumber = number;
        clockNumbered = true;
      }
      testmedia::EncodedPicture picture = encoder->encode(number);
      // The limit covers the whole message, including the 8-byte header. A picture that is too
      // large or empty is skipped but still counted, so the frame limit is reached all the same.
      if (picture.data.size() + 8 > kMaxMessageLength) {
        logLine("error encode frame=%llu bytes=%zu too large", (unsigned long long)frame, picture.data.size());
      } else if (!picture.data.empty()) {
        putHeader(videoHeader, kVideoPacket, uint32_t(8 + picture.data.size()));
        storeF32(videoHeader + 4, float(secondsSince(start)));
        // Compares the count from 0, not the number given to the encoder. For a 1000-byte picture
        // the header announces 1008 bytes and only 508 follow. _exit then ends the whole process
        // without running destructors.
        if (options_.dieInFrame && frame == *options_.dieInFrame) {
          // A phone that dies mid-message: the header and half the picture, then nothing.
          send(videoHeader, 8, picture.data.data(), picture.data.size() / 2);
          logLine("fault die frame=%llu", (unsigned long long)frame);
          _exit(3);
        }
        if (!(ok = send(videoHeader, 8, picture.data.data(), picture.data.size()))) break;
        logLine("send video frame=%llu number=%u bytes=%zu key=%d", (unsigned long long)frame, number, picture.data.size(),
                picture.keyframe ? 1 : 0);
      } else {
        logLine("error encode frame=%llu", (unsigned long long)frame);
      }
      ++frame;
      // Counts from the previous due time, so small delays do not add up: at 30 fps, a picture 10
      // ms late is followed by the next about 23 ms later.
      nextVideo = after(nextVideo, 1.0 / fps);
      if (nextVideo < after(Clock::now(), -1.0 / fps)) nextVideo = Clock::now();  // fell behind: no burst
      if (options_.frames && frame >= *options_.frames) {
        // Ends the sound as well, but the connection stays open and pings, if set, go on.
        videoDone = true;
        {
          std::lock_guard<std::mutex> hold(stateLock_);
          audioStop_ = true;
        }
        wake_.notify_all();
        logLine("video done frames=%llu", (unsigned long long)frame);
      }
    }
    // Sleeps 100 ms at most, less if something is due sooner.
    Clock::time_point wakeAt = after(Clock::now(), 0.1);
    auto earlier = [&](Clock::time_point t) {
      if (t < wakeAt) wakeAt = t;
    };
    if (streaming && !videoDone) {
      if (encoder) earlier(nextVideo);
    }
    if (options_.pingInterval > 0) earlier(nextPing);
    if (!reportsSent) earlier(reportTime);
    if (nextChallenge != Clock::time_point::max()) earlier(nextChallenge);
    std::unique_lock<std::mutex> hold(stateLock_);
    // Each condition is cleared or acted on in the next round, so the loop does not spin on it.
    wake_.wait_until(hold, wakeAt, [&] { return closed_ || pendingChoice_ || passcodeRetry_ ||
                                                (!offered && passcodeAccepted_); });
  }
  // Must come before the join: the audio thread may be sleeping or blocked in a send, and closed_
  // and the shutdown release it.
  endConnection();
  if (audio_.joinable()) audio_.join();
  streamerDone_ = true;
}

// If the tone encoder cannot be built, only the sound is missing; the video is not affected.
void StreamSession::audioLoop() {
  std::unique_ptr<testmedia::OpusEncoderStream> tone;
  try {
    tone = std::make_unique<testmedia::OpusEncoderStream>(options_.toneHz);
  } catch (const std::exception& e) {
    logLine("error audio %s", e.what());
    return;
  }
  uint8_t header[8] = {};  // bytes 4..7 are not read by the engine
  uint64_t packets = 0;
  Clock::time_point next = Clock::now();
  while (true) {
    {
      std::unique_lock<std::mutex> hold(stateLock_);
      // Serves as a sleep until the next packet is due that a stop can cut short.
      if (wake_.wait_until(hold, next, [&] { return closed_ || audioStop_; })) break;
    }
    std::span<const uint8_t> packet = tone->next();
    if (!packet.empty()) {
      putHeader(header, kAudioPacket, uint32_t(8 + packet.size()));
      if (!send(header, 8, packet.data(), packet.size())) break;
      ++packets;
    }
    // One packet every 20 ms, counted from the due time. A delay of up to 100 ms is caught up with
    // packets in quick succession; after a longer one the schedule restarts from now.
    next = after(next, 0.020);
    if (next < after(Clock::now(), -0.1)) next = Clock::now();  // stalled: resume, no burst
  }
  logLine("send audio packets=%llu", (unsigned long long)packets);
}

}  // namespace engine::sim
