/*
 * Keeps the settings as values of one registry key under the current user. open() only checks that
 * the key exists, or creates it, and closes it again; the object carries just the path in folder_.
 * Each later call opens the key for itself with the access it needs and closes it through Key.
 */
#include "common/platform/settings_key.h"

#include <windows.h>

#include <cstring>
#include <vector>

namespace engine {
namespace {

constexpr const char* kKeyPath = "Software\\Tovek\\webcam";
// Counts the terminating zero: writeValue() accepts at most 65,535 bytes, so a string with its
// zero added still passes the check in readString().
constexpr DWORD kMaxValueSize = 64 * 1024;

bool validName(std::string_view name) {
  // An empty name would mean the key's default value.
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

// The key of the current user, opened for the call and closed again.
class Key {
 public:
  Key(const std::string& path, REGSAM access) {
    // A failed open leaves a null key, which callers must test through get() before use.
    if (RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, access, &key_) != ERROR_SUCCESS)
      key_ = nullptr;
  }
  ~Key() {
    if (key_) RegCloseKey(key_);
  }
  // A copy would close the same key twice.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

}  // namespace

std::optional<SettingsKey> SettingsKey::open(bool create) {
  HKEY key = nullptr;
  // Opens the key if it is already there, and otherwise makes it along with missing parents.
  LONG rc = create ? RegCreateKeyExA(HKEY_CURRENT_USER, kKeyPath, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_READ | KEY_WRITE, nullptr, &key, nullptr)
                   : RegOpenKeyExA(HKEY_CURRENT_USER, kKeyPath, 0, KEY_READ, &key);
  if (rc != ERROR_SUCCESS) return std::nullopt;
  RegCloseKey(key);
  return SettingsKey(kKeyPath);
}

SettingsKey::ReadResult SettingsKey::readString(std::string_view name, char* buffer,
                                                size_t capacity) const {
  if (!validName(name)) return ReadResult::Failed;
  Key key(folder_, KEY_READ);
  if (!key.get()) return ReadResult::Failed;
  std::string valueName(name);
  DWORD type = 0, size = 0;
  // The first query passes no buffer and only learns the type and the size in bytes.
  LONG rc = RegQueryValueExA(key.get(), valueName.c_str(), nullptr, &type, nullptr, &size);
  if (rc == ERROR_FILE_NOT_FOUND) return ReadResult::Missing;
  if (rc != ERROR_SUCCESS || size > kMaxValueSize) return ReadResult::Failed;
  if (type != REG_SZ) return ReadResult::OtherType;
  // The stored data may or may not carry its terminating zero.
  std::vector<char> data(size_t(size) + 1, '\0');
  // Holds the room on the way in and the bytes stored on the way out.
  DWORD got = size;
  rc = RegQueryValueExA(key.get(), valueName.c_str(), nullptr, &type,
                        reinterpret_cast<BYTE*>(data.data()), &got);
  // The value may change between the two queries, so the type is checked again; one that has grown
  // past the room fails the call.
  if (rc != ERROR_SUCCESS || type != REG_SZ || got > size) return ReadResult::Failed;
  // Stops at the first zero or at the end of the data: abc stored as 3 bytes or as 4 with its zero
  // gives 3 either way, and needs a capacity of 4.
  size_t length = strnlen(data.data(), got);
  if (buffer == nullptr || length + 1 > capacity) return ReadResult::TooLarge;
  std::memcpy(buffer, data.data(), length);
  buffer[length] = '\0';
  return ReadResult::Ok;
}

bool SettingsKey::writeString(std::string_view name, std::string_view value) const {
  return writeValue(name, ValueType::String,
                    {reinterpret_cast<const uint8_t*>(value.data()), value.size()});
}

bool SettingsKey::writeValue(std::string_view name, ValueType type,
                             std::span<const uint8_t> data) const {
  if (!validName(name) || data.size() >= kMaxValueSize) return false;
  Key key(folder_, KEY_SET_VALUE);
  if (!key.get()) return false;
  // Copied so that a zero can be added without touching the caller's data.
  std::vector<uint8_t> bytes(data.begin(), data.end());
  if (type == ValueType::String) bytes.push_back(0);  // REG_SZ keeps its terminating zero
  std::string valueName(name);
  // The ValueType numbers are the registry's own: 1 is REG_SZ, 3 REG_BINARY, 4 REG_DWORD. They
  // must not be renumbered.
  return RegSetValueExA(key.get(), valueName.c_str(), 0, DWORD(type), bytes.data(),
                        DWORD(bytes.size())) == ERROR_SUCCESS;
}

bool SettingsKey::deleteValue(std::string_view name) const {
  if (!validName(name)) return false;
  Key key(folder_, KEY_SET_VALUE);
  if (!key.get()) return false;
  // Deleting a value that does not exist gives false.
  return RegDeleteValueA(key.get(), std::string(name).c_str()) == ERROR_SUCCESS;
}

}  // namespace engine
