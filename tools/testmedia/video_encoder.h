#pragma once
// Encodes test pictures into one Annex B access unit each, with parameter sets repeated
// in-band before every keyframe so that a decoder may join at any keyframe.

#include <cstdint>
#include <memory>
#include <span>

#include "testmedia/test_picture.h"

namespace engine::testmedia {

// Values as in the FormatChoice codec field.
enum class VideoCodec : uint32_t { H264 = 1, Hevc = 2 };

struct VideoEncoderConfig {
  VideoCodec codec = VideoCodec::H264;
  int width = 640;   // even, at least 16
  int height = 360;  // even, at least 16
  double fps = 30.0;
  int gop = 30;      // pictures per keyframe interval
  int bitRate = 0;   // bits per second; 0 lets the encoder choose by quality
};

struct EncodedPicture {
  std::span<const uint8_t> data;  // valid until the next encode() or destruction
  bool keyframe = false;
};

class VideoEncoder {
 public:
  // Throws std::runtime_error when the codec cannot be opened.
  explicit VideoEncoder(const VideoEncoderConfig& config);
  ~VideoEncoder();
  VideoEncoder(const VideoEncoder&) = delete;
  VideoEncoder& operator=(const VideoEncoder&) = delete;

  // Draws the test picture carrying frameNumber and encodes it. Empty data means the
  // encoder failed on this picture.
  EncodedPicture encode(uint32_t frameNumber);
  // Makes the next encoded picture a keyframe.
  void requestKeyframe() { keyframeRequested_ = true; }

  const VideoEncoderConfig& config() const { return config_; }
  // Name of the FFmpeg encoder in use ("libx264", "libx265").
  const char* encoderName() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  VideoEncoderConfig config_;
  bool keyframeRequested_ = false;
};

}  // namespace engine::testmedia
