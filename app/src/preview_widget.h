#pragma once
// The live preview of the active slot: at the display's rate the library draws its newest
// picture onto its surface (a copy, when one waits), which is read into an image kept for
// painting. Only the interface thread touches the preview exports.

#include <QImage>
#include <QTimer>
#include <QWidget>

struct EngineApi;
struct EngineSurface;

class PreviewWidget : public QWidget {
  Q_OBJECT
 public:
  explicit PreviewWidget(QWidget* parent = nullptr);
  // Starts drawing with the library's preview exports (null: a library without them).
  void start(const EngineApi* api);
  void stop();
  // The phone's picture shape, for drawing the stretched surface with its own aspect.
  void setPictureSize(int width, int height);
  // The surface as last read (B, G, R, X bytes).
  const QImage& picture() const { return image_; }
  int refreshIntervalMs() const { return timer_.interval(); }

 signals:
  // A click on the picture, in picture coordinates from 0 to 1.
  void focusAt(float x, float y);

 protected:
  void paintEvent(QPaintEvent*) override;
  // Nothing is drawn while the window is closed to the tray; the cameras do not depend on it.
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;
  void mousePressEvent(QMouseEvent* event) override;
  QSize sizeHint() const override { return {640, 360}; }

 private:
  void tick();
  QRect pictureRect() const;

  const EngineApi* api_ = nullptr;
  QTimer timer_;
  QImage image_;
  int pictureWidth_ = 16, pictureHeight_ = 9;
  bool sized_ = false;
};
