#pragma once
// The per-user settings folder: one file per value, holding the value's type and data.
// Folder: $TOVEK_SETTINGS_DIR, else $XDG_CONFIG_HOME/tovek/webcam, else ~/.config/tovek/webcam.
// Value names are fixed internal words (letters, digits, '_'); any other name is refused.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace engine {

class SettingsKey {
 public:
  enum class ValueType : uint32_t { String = 1, Binary = 3, Number = 4 };
  enum class ReadResult {
    Ok,         // the string and its terminating zero are in the buffer
    Missing,    // no such value
    OtherType,  // the value exists but is not a string
    TooLarge,   // a string that does not fit the buffer with its terminating zero
    Failed,     // unreadable or malformed
  };

  // The folder as a key; with create, it is made (mode 0700) when missing.
  static std::optional<SettingsKey> open(bool create);

  // Reads a string value into buffer (capacity counts the terminating zero).
  ReadResult readString(std::string_view name, char* buffer, size_t capacity) const;
  bool writeString(std::string_view name, std::string_view value) const;
  bool writeValue(std::string_view name, ValueType type, std::span<const uint8_t> data) const;
  bool deleteValue(std::string_view name) const;

  const std::string& folder() const { return folder_; }

 private:
  explicit SettingsKey(std::string folder) : folder_(std::move(folder)) {}
  std::string folder_;
};

}  // namespace engine
