/*
 * Carries the library's slots from start() through openNext() to shutdown() and turns its plain C
 * callbacks into signals. The callbacks are static functions, so they find the object through one
 * global pointer, which is set before the library is initialized and cleared after its slots have
 * ended. That allows one started session at a time. The methods that pass a request on test
 * started_ first, so they do nothing before start() and after shutdown().
 */
#include "engine_session.h"

#include <QMetaObject>
#include <QPointer>

#include "passcode_store.h"

namespace {
// The one session the plain-function callbacks reach; set while the slots exist.
std::atomic<EngineSession*> current{nullptr};

QString text(const char* s) { return s ? QString::fromUtf8(s) : QString(); }
}  // namespace

EngineSession::EngineSession(PasscodeStore& passcodes, QObject* parent) : QObject(parent), passcodes_(passcodes) {}

EngineSession::~EngineSession() { shutdown(); }

template <typename F>
void EngineSession::post(F&& f) {
  // The session is also the context object of the queued call, so Qt drops calls still waiting
  // when it is destroyed.
  EngineSession* s = current.load();
  if (s == nullptr) return;
  // Queued: runs on the interface thread when it gets there; the callback returns at once.
  QMetaObject::invokeMethod(s, [s, f = std::forward<F>(f)] { f(s); }, Qt::QueuedConnection);
}

void EngineSession::onStatus(int32_t slot, int32_t value) {
  post([slot, value](EngineSession* s) { emit s->statusChanged(slot, value); });
}

void EngineSession::onPhone(int32_t slot, int32_t item, const char* id, const char* name, int32_t current) {
  // text() copies both strings before the call is queued, so the library's pointers are not used
  // after the callback returns.
  post([slot, item, id = text(id), name = text(name), current](EngineSession* s) {
    emit s->phoneListItem(slot, item, id, name, current != 0);
  });
}

void EngineSession::onVideoSize(int32_t slot, int32_t width, int32_t height) {
  post([slot, width, height](EngineSession* s) { emit s->videoSizeChanged(slot, width, height); });
}

int32_t EngineSession::onChooseResolution(int32_t slot, const char* list) {
  EngineSession* s = current.load();
  if (s == nullptr || slot < 0 || slot >= kMaxSlots) return 0;
  post([slot, list = text(list).split('/')](EngineSession* s) { emit s->resolutionsOffered(slot, list); });
  // The answer does not wait for the interface: it is the index setResolution() stored last, 0 at
  // first.
  return s->resolution_[size_t(slot)].load();
}

uint64_t EngineSession::onPasscode(int32_t slot, const uint8_t* phoneId16, const char* name) {
  EngineSession* s = current.load();
  if (s == nullptr || phoneId16 == nullptr) return 0;
  const QByteArray id(reinterpret_cast<const char*>(phoneId16), 16);
  bool wrong = false;
  const uint64_t hash = s->passcodes_.answerQuery(id, wrong);
  // Without a hash the library gets 0 now, and the user's entry reaches it later through
  // setPasscode().
  if (hash == 0)
    post([slot, id, name = text(name), wrong](EngineSession* s) { emit s->passcodeWanted(slot, id, name, wrong); });
  return hash;
}

void EngineSession::onLog(int32_t level, const char* line) {
  post([level, line = text(line)](EngineSession* s) { emit s->logLine(level, line); });
}

bool EngineSession::start(const QString& libraryPath, QString& error) {
  if (started_) return true;
  if (!loader_.load(libraryPath, error)) return false;
  const EngineApi& a = loader_.api();
  // Set before the callbacks are handed over, because post() drops whatever arrives while it is
  // null.
  current = this;
  if (a.setLogCallback) a.setLogCallback(onLog);
  a.initialize(kMaxSlots, onStatus);
  for (uint32_t i = 0; i < kMaxSlots; ++i) {
    a.setCallback(i, nullptr, onVideoSize, onPhone, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                  onChooseResolution);
    a.setIdleCallback(i, onPasscode);
  }
  started_ = true;
  return true;
}

int EngineSession::openNext() {
  if (!started_ || opened_ >= kMaxSlots) return -1;
  int slot = loader_.api().open();
  // A failed open leaves the count as it was, so the same slot can be tried again.
  if (slot >= 0) opened_ = slot + 1;
  return slot;
}

void EngineSession::shutdown() {
  if (!started_) return;
  // Cleared first, which makes a second call, such as the destructor's after an explicit shutdown,
  // return at once.
  started_ = false;
  const EngineApi& a = loader_.api();
  // Slot 0 last: it owns the watchers every slot shares.
  for (int i = kMaxSlots - 1; i >= 0; --i) a.uninitialize(uint32_t(i));
  if (a.previewDestroy) a.previewDestroy();
  if (a.setLogCallback) a.setLogCallback(nullptr);
  // Cleared last, so callbacks that arrive while the slots are ending still find the session.
  current = nullptr;
}

void EngineSession::selectPhone(int slot, const QString& idText) {
  if (started_) loader_.api().selectPhone(uint32_t(slot), idText.toUtf8().constData());
}

void EngineSession::setActive(int slot) {
  if (started_) loader_.api().setActive(uint32_t(slot));
}

void EngineSession::setBlank(bool blank) {
  if (started_) loader_.api().setBlank(blank ? 1 : 0);
}

void EngineSession::setResolution(int slot, int index) {
  if (!started_ || slot < 0 || slot >= kMaxSlots) return;
  // Stored before the library is told, so a resolution query that follows already gets the new
  // index.
  resolution_[size_t(slot)] = index;
  loader_.api().setVideoFormat(uint32_t(slot), index);
}

void EngineSession::refresh() {
  if (started_) loader_.api().refresh();
}

void EngineSession::focus(int slot, float x, float y) {
  if (started_) loader_.api().focus(uint32_t(slot), x, y, 1);
}

bool EngineSession::connectAddress(int slot, const QString& address) {
  if (!started_ || !loader_.api().connectAddress) return false;
  loader_.api().connectAddress(uint32_t(slot), address.toUtf8().constData());
  return true;
}

uint64_t EngineSession::setPasscode(const QByteArray& phoneId, const QString& passcode) {
  // The library receives a bare pointer without a length, so the 16 bytes are checked here.
  if (!started_ || phoneId.size() != 16) return 0;
  return loader_.api().setPasscode(reinterpret_cast<const uint8_t*>(phoneId.constData()),
                                   passcode.toUtf8().constData());
}
