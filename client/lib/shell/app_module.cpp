#include "app_module.h"

#include <QQuickGraphicsConfiguration>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSurfaceFormat>
#include <QUrl>

namespace app {

namespace {

// The window's scene is flat and drawn back to front, so it takes no depth or stencil buffer
// (no clip in the app is rotated, the one case Qt Quick clips by stencil). On a software GL such
// as llvmpipe on Xvfb each of them was a full-window clear and test every frame, and without them
// the rasterizer skips whatever an opaque quad covers and copies the picture's texture straight
// in: half the CPU of a frame of the remote screen.
void useFlatWindows() {
  QSurfaceFormat format = QSurfaceFormat::defaultFormat();
  format.setDepthBufferSize(0);
  format.setStencilBufferSize(0);
  QSurfaceFormat::setDefaultFormat(format);
}

void drawWithoutDepth(QObject* root) {
  auto* window = qobject_cast<QQuickWindow*>(root);
  if (window == nullptr) return;
  QQuickGraphicsConfiguration config = window->graphicsConfiguration();
  config.setDepthBufferFor2D(false);
  window->setGraphicsConfiguration(config);
}

}  // namespace

bool loadRoot(QQmlApplicationEngine& engine, const QStringList& arguments) {
  useFlatWindows();
  QQuickStyle::setStyle(QStringLiteral("Material"));
  engine.addImportPath(QStringLiteral("qrc:/"));
  // "--host" opens host mode once signed in.
  engine.setInitialProperties({{QStringLiteral("hostRequested"), arguments.contains(QStringLiteral("--host"))}});
  engine.load(QUrl(QString::fromLatin1(kRootDocument)));
  if (engine.rootObjects().isEmpty()) return false;
  // Before the window is first shown: its renderer is made then. Without this the renderer would
  // still draw opaque items front to back by depth, and with no depth buffer the backgrounds drawn
  // last would hide the picture (the client road sees that).
  drawWithoutDepth(engine.rootObjects().first());
  return true;
}

}  // namespace app
