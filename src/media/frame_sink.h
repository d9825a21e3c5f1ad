#pragma once

namespace engine {

// What the video decoder's worker reports, on its own thread.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // Just before a packet is handed to the decoder.
  virtual void onPacket(float timestamp) = 0;
  // After each packet; noFrame is false when a picture was left ready in the FrameExchange.
  virtual void onFrame(bool noFrame, float timestamp) = 0;
};

}  // namespace engine
