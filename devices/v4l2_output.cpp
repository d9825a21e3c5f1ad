/*
 * Sends whole pictures to a V4L2 output node chosen by path or by card label. Opening checks what
 * the node can do, the first write negotiates the picture format, and later writes negotiate again
 * only when the format differs from the one last accepted. The descriptor and that accepted format
 * are the shared state, and closing clears both together. Error texts are built from errno, so
 * they have to be made right after the call that failed.
 */
#include "v4l2_output.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "output/device_contract.h"
#include "picture_copy.h"

namespace engine::devices {

namespace {

class SystemCalls : public VideoDeviceCalls {
 public:
  // O_NONBLOCK makes a write that would wait fail with EAGAIN instead, which V4l2Output::write
  // relies on to skip a picture rather than stall its caller.
  int open(const std::string& path) override { return ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK); }
  int ioctl(int fd, unsigned long request, void* arg) override {
    int rc;
    // A signal can interrupt the call before it has done anything; repeating it keeps EINTR from
    // being reported as a refusal by the device.
    do rc = ::ioctl(fd, request, arg);
    while (rc < 0 && errno == EINTR);
    return rc;
  }
  ssize_t write(int fd, const void* data, size_t length) override { return ::write(fd, data, length); }
  void close(int fd) override { ::close(fd); }
  std::vector<std::string> videoNodes() override {
    std::vector<std::string> out;
    if (DIR* d = opendir("/dev")) {
      while (dirent* e = readdir(d))
        if (std::strncmp(e->d_name, "video", 5) == 0) out.push_back(std::string("/dev/") + e->d_name);
      closedir(d);
    }
    // readdir gives no order, and a label lookup takes the first match, so sorting makes the
    // choice repeatable. The order is that of text: /dev/video10 comes before /dev/video2.
    std::sort(out.begin(), out.end());
    return out;
  }
};

std::string errorText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

VideoDeviceCalls& systemVideoDeviceCalls() {
  static SystemCalls calls;
  return calls;
}

uint32_t v4l2PixelFormat(int32_t layout) {
  switch (layout) {
    case 0:
      return V4L2_PIX_FMT_BGR24;
    case 1:
      return V4L2_PIX_FMT_YUYV;
    case 2:
      return V4L2_PIX_FMT_YUV420;
    case 3:
      return V4L2_PIX_FMT_ARGB32;  // bytes A, R, G, B
    default:
      return 0;
  }
}

V4l2Output::V4l2Output(VideoDeviceCalls& calls) : calls_(calls) {}

V4l2Output::~V4l2Output() { close(); }

void V4l2Output::close() {
  if (fd_ >= 0) calls_.close(fd_);
  fd_ = -1;
  // Forgetting the format makes the first write after a reopen negotiate again, even for the same
  // picture format.
  format_ = PictureFormat{};
}

bool V4l2Output::openPath(const std::string& path, std::string& reason) {
  int fd = calls_.open(path);
  if (fd < 0) {
    reason = errorText(("cannot open " + path).c_str());
    return false;
  }
  v4l2_capability cap{};
  if (calls_.ioctl(fd, VIDIOC_QUERYCAP, &cap) != 0) {
    // Built before the close, which could overwrite errno.
    reason = errorText((path + " is not a V4L2 device (VIDIOC_QUERYCAP)").c_str());
    calls_.close(fd);
    return false;
  }
  // capabilities covers the whole physical device, device_caps just the opened node; the flag says
  // whether the second field is filled in.
  const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
  if ((caps & V4L2_CAP_VIDEO_OUTPUT) == 0) {
    reason = path + " takes no video output (not a loopback device?)";
    calls_.close(fd);
    return false;
  }
  fd_ = fd;
  path_ = path;
  return true;
}

bool V4l2Output::open(const std::string& target, std::string& reason) {
  close();
  if (target.empty()) {
    reason = "no device given";
    return false;
  }
  if (target[0] == '/') return openPath(target, reason);
  // A card label: the first output device whose card name is that label.
  for (const std::string& node : calls_.videoNodes()) {
    int fd = calls_.open(node);
    if (fd < 0) continue;
    v4l2_capability cap{};
    // The comparison ends at the terminating null, so "Cam" does not match a card named "Camera";
    // the bound covers a card field filled to its last byte.
    bool match = calls_.ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0 &&
                 std::strncmp(reinterpret_cast<const char*>(cap.card), target.c_str(), sizeof cap.card) == 0;
    calls_.close(fd);
    // The probing descriptor is already closed, so openPath opens the node afresh and applies the
    // output check. If that fails the search ends there, without trying later nodes.
    if (match) return openPath(node, reason);
  }
  reason = "no video device with the card label \"" + target + "\"";
  return false;
}

bool V4l2Output::setFormat(const PictureFormat& f, std::string& reason) {
  v4l2_format fmt{};
  fmt.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
  fmt.fmt.pix.width = uint32_t(f.width);
  fmt.fmt.pix.height = uint32_t(f.rows);
  fmt.fmt.pix.pixelformat = v4l2PixelFormat(f.layout);
  fmt.fmt.pix.field = V4L2_FIELD_NONE;
  fmt.fmt.pix.bytesperline = uint32_t(engineLayout(f).stride[0]);
  fmt.fmt.pix.sizeimage = uint32_t(pictureBytes(f));
  fmt.fmt.pix.colorspace = f.layout == 1 || f.layout == 2 ? V4L2_COLORSPACE_SMPTE170M : V4L2_COLORSPACE_SRGB;
  if (calls_.ioctl(fd_, VIDIOC_S_FMT, &fmt) != 0) {
    reason = errorText("VIDIOC_S_FMT refused");
    return false;
  }
  // VIDIOC_S_FMT may succeed yet put the driver's own values into fmt, so success alone does not
  // prove that the size and pixel format were taken.
  if (fmt.fmt.pix.width != uint32_t(f.width) || fmt.fmt.pix.height != uint32_t(f.rows) ||
      fmt.fmt.pix.pixelformat != v4l2PixelFormat(f.layout)) {
    reason = "device keeps another format (" + std::to_string(fmt.fmt.pix.width) + "x" +
             std::to_string(fmt.fmt.pix.height) + ")";
    return false;
  }
  // Stored only after the device agreed, so a refused format is tried again on the next write.
  format_ = f;
  return true;
}

bool V4l2Output::write(const uint8_t* data, size_t length, const PictureFormat& f, std::string& reason) {
  if (fd_ < 0) {
    reason = "not open";
    return false;
  }
  // A 640 x 360 YUY2 picture needs 640 * 360 * 2 = 460800 bytes: fewer are refused, extra ones are
  // not written. The upper bound also keeps the picture within the staging buffer.
  const size_t bytes = pictureBytes(f);
  if (bytes == 0 || length < bytes || bytes > kFramePixelBytes) {
    reason = "picture does not fill its format";
    return false;
  }
  if (!(f == format_) && !setFormat(f, reason)) return false;
  const uint8_t* out = data;
  // The device gets rows top first, so a bottom-up picture is turned over in staging; others go
  // out straight from the caller's memory.
  if (f.bottomUp) {
    if (!staging_) staging_.reset(new uint8_t[kFramePixelBytes]);
    copyPicture(data, length, f, staging_.get(), engineLayout(f), kFramePixelBytes);
    out = staging_.get();
  }
  ssize_t n = calls_.write(fd_, out, bytes);
  if (n < 0 && errno == EAGAIN) return true;  // no reader keeps up: this picture is skipped
  if (n != ssize_t(bytes)) {
    reason = n < 0 ? errorText("write failed") : "short write";
    return false;
  }
  return true;
}

}  // namespace engine::devices
