#pragma once
// The passcode hashes the user entered, one per phone id, kept in the settings file. The
// library asks for a hash on its link threads, so lookups are locked; the file is written on
// the interface thread.

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>

#include <cstdint>
#include <functional>
#include <mutex>

class AppSettings;

class PasscodeStore {
 public:
  explicit PasscodeStore(AppSettings& settings);

  // For the library's query (any thread): the stored hash, or 0 when there is none or when it
  // was already tried since it was stored or last worked (the phone asked again, so it was
  // wrong: it is forgotten and `wrong` is set).
  uint64_t answerQuery(const QByteArray& phoneId, bool& wrong);
  // Keeps the hash `compute` gives for the user's new passcode (interface thread); returns it.
  uint64_t store(const QByteArray& phoneId, const std::function<uint64_t()>& compute);
  // A phone streams: every stored hash that was tried worked, or was not that phone's.
  void streamingStarted();
  // Removes the hashes found wrong from the file (interface thread).
  void flushForgotten();
  bool has(const QByteArray& phoneId);

  static QString key(const QByteArray& phoneId) { return QString::fromLatin1(phoneId.toHex()); }

 private:
  AppSettings& settings_;
  std::mutex lock_;
  QHash<QByteArray, uint64_t> hashes_;
  QSet<QByteArray> tried_;
  QSet<QByteArray> forgotten_;  // dropped on a link thread, removed from the file later
};
