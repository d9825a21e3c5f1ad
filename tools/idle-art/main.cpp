// Draws the idle animation (a phone sending waves, a spinner on its screen) and writes it as the
// GIF asset the library embeds when it is built. Run by hand; the GIF is committed.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "gif_writer.h"

namespace {

constexpr int kWidth = 132;
constexpr int kHeight = 86;
constexpr int kFrames = 17;
constexpr uint16_t kDelay = 8;
constexpr double kPi = 3.14159265358979323846;

// 0 black, 1..7 blue ramp, 8..14 grey ramp, 15 never drawn (named as the transparent index, whose
// flag stays clear, so readers that honour the index anyway still see the same picture).
std::vector<idleart::Rgb> palette() {
  std::vector<idleart::Rgb> p(16, idleart::Rgb{0, 0, 0});
  for (int i = 1; i <= 7; ++i) {
    double t = i / 7.0;
    p[size_t(i)] = {uint8_t(40 * t + 0.5), uint8_t(150 * t + 0.5), uint8_t(255 * t + 0.5)};
  }
  for (int i = 1; i <= 7; ++i) {
    uint8_t v = uint8_t(235 * i / 7.0 + 0.5);
    p[size_t(7 + i)] = {v, v, v};
  }
  return p;
}

double roundRectDistance(double x, double y, double cx, double cy, double hw, double hh, double r) {
  double qx = std::fabs(x - cx) - (hw - r), qy = std::fabs(y - cy) - (hh - r);
  double ox = std::max(qx, 0.0), oy = std::max(qy, 0.0);
  return std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0) - r;
}

struct Sample {
  double grey = 0;
  double blue = 0;
};

constexpr double kPhoneX = 66, kPhoneY = 43, kPhoneHalfW = 15, kPhoneHalfH = 28;

Sample shade(double x, double y, int frame) {
  Sample s;
  // Phone body outline, speaker slot and home button.
  if (std::fabs(roundRectDistance(x, y, kPhoneX, kPhoneY, kPhoneHalfW, kPhoneHalfH, 5)) < 1.1) s.grey = 1;
  if (std::fabs(y - (kPhoneY - 23)) < 0.8 && std::fabs(x - kPhoneX) < 4) s.grey = 1;
  if (std::hypot(x - kPhoneX, y - (kPhoneY + 23)) < 2.2) s.grey = 0.8;
  // Spinner on the screen: eight dots, the head moves one step every two frames or so.
  double head = frame * 8.0 / kFrames;
  for (int d = 0; d < 8; ++d) {
    double a = d * kPi / 4 - kPi / 2;
    double dx = kPhoneX + 7 * std::cos(a), dy = kPhoneY - 2 + 7 * std::sin(a);
    if (std::hypot(x - dx, y - dy) < 1.9) {
      double age = std::fmod(head - d + 8, 8.0);
      s.blue = std::max(s.blue, std::max(0.15, 1.0 - age / 6.0));
    }
  }
  // Waves on both sides, a pulse running outwards once per loop.
  double r = std::hypot(x - kPhoneX, y - kPhoneY);
  double angle = std::atan2(y - kPhoneY, std::fabs(x - kPhoneX));
  if (std::fabs(angle) < 0.62 && std::fabs(x - kPhoneX) > kPhoneHalfW + 2) {
    for (int i = 0; i < 3; ++i) {
      double radius = 25 + 9 * i;
      if (std::fabs(r - radius) < 1.5) {
        double phase = std::fmod(frame / double(kFrames) - i / 3.0 + 1.0, 1.0);
        double glow = 0.5 + 0.5 * std::cos(2 * kPi * phase);
        s.blue = std::max(s.blue, 0.2 + 0.8 * glow * glow);
      }
    }
  }
  return s;
}

std::vector<uint8_t> drawFrame(int frame) {
  std::vector<uint8_t> out(size_t(kWidth) * kHeight);
  constexpr int kSub = 4;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      double grey = 0, blue = 0;
      for (int sy = 0; sy < kSub; ++sy)
        for (int sx = 0; sx < kSub; ++sx) {
          Sample s = shade(x + (sx + 0.5) / kSub, y + (sy + 0.5) / kSub, frame);
          grey += s.grey;
          blue += s.blue;
        }
      grey /= kSub * kSub;
      blue /= kSub * kSub;
      int level = int(std::lround(std::max(grey, blue) * 7));
      uint8_t index = 0;
      if (level > 0) index = uint8_t(grey >= blue ? 7 + level : level);
      out[size_t(y) * kWidth + size_t(x)] = index;
    }
  }
  return out;
}

bool writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(bytes.data(), std::streamsize(bytes.size()));
  return bool(f);
}

}  // namespace

int main(int argc, char** argv) {
  std::string gifPath = argc > 1 ? argv[1] : IDLE_ART_ASSET;
  std::vector<idleart::GifWriterFrame> frames;
  for (int f = 0; f < kFrames; ++f) {
    idleart::GifWriterFrame frame;
    frame.indices = drawFrame(f);
    frame.delay = kDelay;
    frame.controlPacked = 1 << 2;  // disposal: leave in place
    frame.transparentIndex = 15;
    frames.push_back(std::move(frame));
  }
  std::vector<uint8_t> gif = idleart::writeGif(kWidth, kHeight, palette(), frames);
  if (!writeFile(gifPath, std::string(gif.begin(), gif.end()))) {
    std::fprintf(stderr, "idle-art: cannot write %s\n", gifPath.c_str());
    return 1;
  }
  std::printf("idle-art: %zu bytes, %d frames -> %s\n", gif.size(), kFrames, gifPath.c_str());
  return 0;
}
