#pragma once
// A named shared memory section, opened or created, sized and mapped read-write.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace engine {

class SharedSection {
 public:
  SharedSection() = default;
  ~SharedSection();
  SharedSection(const SharedSection&) = delete;
  SharedSection& operator=(const SharedSection&) = delete;

  // Opens the section of that name, creating it (mode 0600, zero-filled) when missing, and
  // maps `size` bytes. False on failure (bad name, no memory object, an existing section
  // smaller than `size` or owned by another user, no mapping); then nothing stays open.
  bool open(std::string_view name, size_t size);
  // Opens only an existing section; fails when none exists.
  bool openExisting(std::string_view name, size_t size);

  // Unmaps; a section this object created is removed from the namespace as well, unless
  // keepName(true) was called.
  void close();

  bool isOpen() const { return data_ != nullptr; }
  bool created() const { return created_; }
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  void keepName(bool keep) { keepName_ = keep; }

  // Removes a section name (the camera side's clean-up). False when the name is invalid.
  static bool remove(std::string_view name);

 private:
  bool openImpl(std::string_view name, size_t size, bool mayCreate);

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool created_ = false;
  bool keepName_ = false;
  char posixName_[96] = {};
};

}  // namespace engine
