/*
 * Streams 16-bit mono sound into a WAV file whose length is unknown until the end. open writes a
 * header with data size 0, write appends and counts, and close rewrites the header with the final
 * size. A failed write sets failed_, which blocks later writes and makes close return false.
 */
#include "wav_writer.h"

#include "common/byte_order.h"

namespace engine::vdev {

namespace {

constexpr uint32_t kHeaderBytes = 44;
// Keeps the 32-bit RIFF size, 36 plus the data bytes, from wrapping.
constexpr uint32_t kMaxDataBytes = 0xFFFFFFFFu - kHeaderBytes;

void header(uint8_t* h, uint32_t sampleRate, uint32_t dataBytes) {
  auto tag = [&](int at, const char* t) {
    for (int i = 0; i < 4; ++i) h[at + i] = uint8_t(t[i]);
  };
  tag(0, "RIFF");
  storeU32(h + 4, kHeaderBytes - 8 + dataBytes);
  tag(8, "WAVE");
  tag(12, "fmt ");
  storeU32(h + 16, 16);
  h[20] = 1;  // PCM
  h[21] = 0;
  h[22] = 1;  // mono
  h[23] = 0;
  storeU32(h + 24, sampleRate);
  storeU32(h + 28, sampleRate * 2);
  h[32] = 2;  // block align
  h[33] = 0;
  h[34] = 16;  // bits
  h[35] = 0;
  tag(36, "data");
  storeU32(h + 40, dataBytes);
}

}  // namespace

bool WavWriter::open(const std::string& path, uint32_t sampleRate) {
  close();
  file_ = std::fopen(path.c_str(), "w+b");
  if (!file_) return false;
  sampleRate_ = sampleRate;
  uint8_t h[kHeaderBytes];
  header(h, sampleRate, 0);
  dataBytes_ = 0;
  failed_ = std::fwrite(h, 1, kHeaderBytes, file_) != kHeaderBytes;
  return !failed_;
}

void WavWriter::write(const uint8_t* samples, size_t bytes) {
  if (!file_ || failed_) return;
  // Whole samples only: 5 bytes become 4.
  bytes &= ~size_t(1);
  if (bytes > kMaxDataBytes - dataBytes_) bytes = (kMaxDataBytes - dataBytes_) & ~uint32_t(1);
  if (bytes == 0) return;
  if (std::fwrite(samples, 1, bytes, file_) != bytes) {
    failed_ = true;
    return;
  }
  dataBytes_ += uint32_t(bytes);
}

bool WavWriter::close() {
  if (!file_) return false;
  uint8_t h[kHeaderBytes];
  header(h, sampleRate_, dataBytes_);
  bool ok = !failed_ && std::fseek(file_, 0, SEEK_SET) == 0 && std::fwrite(h, 1, kHeaderBytes, file_) == kHeaderBytes;
  // fclose stands first so the file is closed even after an earlier failure.
  ok = std::fclose(file_) == 0 && ok;
  file_ = nullptr;
  return ok;
}

}  // namespace engine::vdev
