// The device daemon's cost per picture: the copy of one 1080p picture from the engine's
// buffer into a PipeWire buffer (shared memory, as PipeWire hands it out), beside a plain
// memcpy of the same bytes between two ordinary buffers.

#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "picture_copy.h"
#include "picture_format.h"

namespace {

using namespace engine::devices;

// A memfd mapping like the MemFd buffers PipeWire gives a video source.
struct SharedBuffer {
  explicit SharedBuffer(size_t bytes) : size(bytes) {
    fd = memfd_create("bench-buffer", MFD_CLOEXEC);
    if (fd >= 0 && ftruncate(fd, off_t(bytes)) == 0)
      data = static_cast<uint8_t*>(mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (data == MAP_FAILED) data = nullptr;
    if (data) std::memset(data, 0, bytes);
  }
  ~SharedBuffer() {
    if (data) munmap(data, size);
    if (fd >= 0) close(fd);
  }
  size_t size;
  int fd = -1;
  uint8_t* data = nullptr;
};

void copyIntoPipeWireBuffer(benchmark::State& state, int32_t height, int32_t layout) {
  const PictureFormat f = pictureFormatFor(1920, height, layout);
  std::vector<uint8_t> picture(pictureBytes(f), 0x5A);
  const PlaneLayout to = consumerLayout(f);
  SharedBuffer target(to.bytes);
  if (!target.data) {
    state.SkipWithError("no shared memory");
    return;
  }
  for (auto _ : state) {
    size_t n = copyPicture(picture.data(), picture.size(), f, target.data, to, target.size);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(picture.size()));
}

void plainMemcpy(benchmark::State& state, int32_t layout) {
  const size_t bytes = pictureBytes(pictureFormatFor(1920, 1080, layout));
  std::vector<uint8_t> picture(bytes, 0x5A), target(bytes);
  for (auto _ : state) {
    std::memcpy(target.data(), picture.data(), bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

// YUY2, the default layout: rows already top-down, one copy of the whole picture.
BENCHMARK_CAPTURE(copyIntoPipeWireBuffer, yuy2_1080p, 1080, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(plainMemcpy, yuy2_1080p, 1)->Unit(benchmark::kMicrosecond);
// BGR24 stored bottom-up: turned top-down row by row.
BENCHMARK_CAPTURE(copyIntoPipeWireBuffer, bgr24_bottom_up_1080p, -1080, 0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(plainMemcpy, bgr24_1080p, 0)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
