#pragma once
// A named shared memory section, opened or created, sized and mapped read-write.
//
// The other side of a section (another process of the same user) can shrink it at any time.
// Touching a page that no longer exists would raise a bus error and end the process, so every
// mapping is watched: a bus error inside it swaps the whole mapping, at the same address, for
// private zero pages, and the section reads as lost from then on. Pointers into the mapping stay
// valid through a loss and through `reattach`, which maps the named object again in place.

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
  // As open, but an existing section of ours that is too small is grown to `size` (the part
  // added reads as zeros) instead of refused.
  bool openWhole(std::string_view name, size_t size);

  // Unmaps; a section this object created is removed from the namespace as well, unless
  // keepName(true) was called.
  void close();

  bool isOpen() const { return data_ != nullptr; }
  bool created() const { return created_; }
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  void keepName(bool keep) { keepName_ = keep; }

  // True once the memory behind the mapping has gone (a bus error, or `check` found it shrunk
  // or removed); the mapping then holds private memory that nobody else sees.
  bool lost() const;
  // Looks at the object behind the mapping and gives it up, as if lost, when it has become
  // smaller than the mapping or its name was removed. Returns !lost().
  bool check();
  // After a loss: maps the object that now carries the section's name, at the same address.
  // False (still lost) when there is none, it is too small or not ours.
  bool reattach();
  // After a loss, by the side that keeps the section: as reattach, but a missing section is
  // made again and one that was shrunk is grown back to the mapping's size.
  bool restore();
  // Gives the mapped object up on purpose (the section stays mapped, as after a loss).
  void abandon();

  // Removes a section name (the camera side's clean-up). False when the name is invalid.
  static bool remove(std::string_view name);

 private:
  bool openImpl(std::string_view name, size_t size, bool mayCreate, bool growSmaller);
  bool mapAgain(bool keeper);

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  int fd_ = -1;
  int guardIndex_ = -1;
  bool created_ = false;
  bool keepName_ = false;
  unsigned long long inode_ = 0;  // of the object mapped
  char posixName_[96] = {};
};

}  // namespace engine
