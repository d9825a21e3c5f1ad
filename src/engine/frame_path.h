#pragma once
// The picture path of a slot: the frame exchange the decoder fills and the frame sink that
// converts its pictures for the camera output and the preview.

#include <memory>

namespace engine {

class CameraService;
class EngineCore;
class FrameExchange;

class FramePath {
 public:
  explicit FramePath(EngineCore& core);
  ~FramePath();

  FrameExchange& exchange();
  void clear();                         // both decoded-picture slots free
  void attach(CameraService& output);   // pictures go to this output from now on
  void detach();                        // releases the sink and its scalers
  void onPacket(float timestamp);
  void onFrame(bool noFrame, float timestamp);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace engine
