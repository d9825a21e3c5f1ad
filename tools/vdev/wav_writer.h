#pragma once
// Received sound as a 16-bit mono WAV file, written as it arrives; the header's lengths
// are filled in by close().

#include <cstdint>
#include <cstdio>
#include <string>

namespace engine::vdev {

class WavWriter {
 public:
  WavWriter() = default;
  ~WavWriter() { close(); }
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  bool open(const std::string& path, uint32_t sampleRate);
  // Appends whole 16-bit samples; stops at the 4 GiB limit of the format.
  void write(const uint8_t* samples, size_t bytes);
  bool close();
  bool isOpen() const { return file_ != nullptr; }
  uint64_t samplesWritten() const { return dataBytes_ / 2; }

 private:
  FILE* file_ = nullptr;
  uint32_t sampleRate_ = 48000;
  uint32_t dataBytes_ = 0;
  bool failed_ = false;
};

}  // namespace engine::vdev
