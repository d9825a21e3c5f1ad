/*
 * A timer drives tick(), which lets the library draw, copies the locked surface into image_ and
 * asks for a repaint; paintEvent() works from image_ alone and never touches the surface. The
 * timer runs only while api_ is set and the widget is visible, so start() and showEvent() each
 * check the other's condition. Painting and clicks share pictureRect(), which makes a click map to
 * the spot the user sees.
 */
#include "preview_widget.h"

#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <cstring>

#include "engine_api_loader.h"

namespace {
// The surface the library draws onto; its picture is stretched to it, so its shape only
// sets the detail kept.
constexpr uint32_t kSurfaceWidth = 960;
constexpr uint32_t kSurfaceHeight = 540;
}  // namespace

PreviewWidget::PreviewWidget(QWidget* parent) : QWidget(parent) {
  setObjectName("preview");
  setMinimumSize(320, 180);
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, &PreviewWidget::tick);
}

void PreviewWidget::start(const EngineApi* api) {
  if (api == nullptr || !api->previewBackBuffer || !api->previewRender) return;
  api_ = api;
  // The display's rate; a display that tells none gets 60 per second.
  const qreal rate = screen() ? screen()->refreshRate() : 60.0;
  // Whole milliseconds, rounded down: 60 per second gives 16, 144 gives 6. A rate outside 10 to
  // 500 counts as 60.
  timer_.setInterval(int(1000.0 / (rate >= 10.0 && rate <= 500.0 ? rate : 60.0)));
  if (isVisible()) timer_.start();
}

void PreviewWidget::stop() {
  timer_.stop();
  api_ = nullptr;
}

void PreviewWidget::setPictureSize(int width, int height) {
  if (width <= 0 || height <= 0) return;
  pictureWidth_ = width;
  pictureHeight_ = height;
  update();
}

void PreviewWidget::tick() {
  if (api_ == nullptr) return;
  if (!sized_ && api_->previewSetSize) {
    api_->previewSetSize(kSurfaceWidth, kSurfaceHeight);
    sized_ = true;
  }
  // Asked every time: the surface may be remade after a display change.
  EngineSurface* surface = nullptr;
  if (api_->previewBackBuffer(&surface) != ENGINE_S_OK || surface == nullptr) return;
  // Copies only when a new picture waits; returns at once otherwise.
  api_->previewRender();
  EngineSurfaceDesc desc{};
  EngineLockedRect locked{};
  if (surface->lpVtbl->GetDesc(surface, &desc) != ENGINE_S_OK || desc.width == 0 || desc.height == 0 ||
      desc.width > 8192 || desc.height > 8192)
    return;
  if (surface->lpVtbl->LockRect(surface, &locked, nullptr, ENGINE_LOCK_READONLY) != ENGINE_S_OK) return;
  const size_t rowBytes = size_t(desc.width) * 4;
  // Rows may be padded, so each is copied by the surface's pitch: a 960 pixel row holds 3840
  // bytes, whatever the pitch. A pitch below that, or a negative one, skips the copy and keeps the
  // last image, but still reaches UnlockRect.
  if (locked.bits != nullptr && locked.pitch >= int32_t(rowBytes)) {
    if (image_.width() != int(desc.width) || image_.height() != int(desc.height))
      image_ = QImage(int(desc.width), int(desc.height), QImage::Format_RGB32);
    const auto* from = static_cast<const uint8_t*>(locked.bits);
    for (uint32_t y = 0; y < desc.height; ++y)
      std::memcpy(image_.scanLine(int(y)), from + size_t(y) * size_t(locked.pitch), rowBytes);
  }
  surface->lpVtbl->UnlockRect(surface);
  update();
}

void PreviewWidget::showEvent(QShowEvent*) {
  if (api_ != nullptr && !timer_.isActive()) timer_.start();
}

void PreviewWidget::hideEvent(QHideEvent*) { timer_.stop(); }

// Centres the largest rectangle of the picture's shape: 16:9 in a 640 x 480 widget gives 640 x 360
// at y = 60.
QRect PreviewWidget::pictureRect() const {
  QSize fitted = QSize(pictureWidth_, pictureHeight_).scaled(size(), Qt::KeepAspectRatio);
  return QRect(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
}

void PreviewWidget::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::black);
  if (image_.isNull()) {
    p.setPen(Qt::gray);
    p.drawText(rect(), Qt::AlignCenter, tr("No picture yet"));
    return;
  }
  p.drawImage(pictureRect(), image_);
}

void PreviewWidget::mousePressEvent(QMouseEvent* event) {
  const QRect r = pictureRect();
  // Clicks on the black bars are dropped, and an empty rectangle never reaches the divisions. In a
  // 640 pixel wide picture, x = 160 becomes 0.25.
  if (!r.contains(event->position().toPoint()) || r.width() <= 0 || r.height() <= 0) return;
  emit focusAt(float(event->position().x() - r.x()) / float(r.width()),
               float(event->position().y() - r.y()) / float(r.height()));
}
