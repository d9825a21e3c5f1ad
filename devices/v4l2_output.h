#pragma once
// Writes pictures to a V4L2 output device (a v4l2loopback camera that programs opening
// /dev/video* read). The system calls go through a small face so the logic can be tested
// against a fake device where no such module can be loaded.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "picture_format.h"

namespace engine::devices {

class VideoDeviceCalls {
 public:
  virtual ~VideoDeviceCalls() = default;
  virtual int open(const std::string& path) = 0;  // a descriptor, or -1 with errno set
  virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
  virtual ssize_t write(int fd, const void* data, size_t length) = 0;
  virtual void close(int fd) = 0;
  // The device nodes to look through for a card label.
  virtual std::vector<std::string> videoNodes() = 0;
};

// The real calls on /dev/video*.
VideoDeviceCalls& systemVideoDeviceCalls();

// The V4L2 pixel format for a layout: 0 BGR24, 1 YUYV, 2 YUV420, 3 ARGB32; 0 otherwise.
uint32_t v4l2PixelFormat(int32_t layout);

class V4l2Output {
 public:
  explicit V4l2Output(VideoDeviceCalls& calls);
  ~V4l2Output();
  V4l2Output(const V4l2Output&) = delete;
  V4l2Output& operator=(const V4l2Output&) = delete;

  // target: a device path (starting with "/") or the card label of a loopback device.
  // Opens it and checks that it takes output. False with a reason otherwise.
  bool open(const std::string& target, std::string& reason);
  void close();
  bool isOpen() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  // Writes one whole picture, setting the device's format first when it changed. False
  // with a reason when the device refuses the format or the write.
  bool write(const uint8_t* data, size_t length, const PictureFormat& format, std::string& reason);

 private:
  bool openPath(const std::string& path, std::string& reason);
  bool setFormat(const PictureFormat& format, std::string& reason);

  VideoDeviceCalls& calls_;
  int fd_ = -1;
  std::string path_;
  PictureFormat format_;  // width 0 until a format is set
  std::unique_ptr<uint8_t[]> staging_;  // for bottom-up pictures; made once on first need
};

}  // namespace engine::devices
