#include "passcode_store.h"

#include "app_settings.h"

PasscodeStore::PasscodeStore(AppSettings& settings) : settings_(settings), hashes_(settings.passcodes()) {}

uint64_t PasscodeStore::answerQuery(const QByteArray& phoneId, bool& wrong) {
  std::lock_guard hold(lock_);
  wrong = false;
  auto it = hashes_.find(phoneId);
  if (it == hashes_.end()) return 0;
  if (tried_.contains(phoneId)) {
    // It was answered with this hash and asks again: the hash is wrong.
    wrong = true;
    hashes_.erase(it);
    tried_.remove(phoneId);
    forgotten_.insert(phoneId);
    return 0;
  }
  tried_.insert(phoneId);
  return it.value();
}

uint64_t PasscodeStore::store(const QByteArray& phoneId, const std::function<uint64_t()>& compute) {
  uint64_t hash = 0;
  {
    // Held across the library call: the phone reconnects at once and its query must find
    // the new hash.
    std::lock_guard hold(lock_);
    hash = compute();
    if (hash == 0) return 0;
    hashes_.insert(phoneId, hash);
    tried_.remove(phoneId);
    forgotten_.remove(phoneId);
  }
  settings_.setPasscode(key(phoneId), hash);
  return hash;
}

void PasscodeStore::streamingStarted() {
  std::lock_guard hold(lock_);
  tried_.clear();
}

void PasscodeStore::flushForgotten() {
  QSet<QByteArray> gone;
  {
    std::lock_guard hold(lock_);
    gone.swap(forgotten_);
  }
  for (const QByteArray& id : gone) settings_.removePasscode(key(id));
}

bool PasscodeStore::has(const QByteArray& phoneId) {
  std::lock_guard hold(lock_);
  return hashes_.contains(phoneId);
}
