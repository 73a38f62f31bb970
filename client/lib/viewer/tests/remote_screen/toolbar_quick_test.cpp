// The remote screen's toolbar as a user meets it, over the app's own services with no host behind
// the session: the settings sheet, the quality dialog and its message, the restart confirmation;
// the GameStream surface showing an active GameStream texture.
#include "built_paths.h"
// The QML tests' folder, for QUICK_TEST_MAIN below.
#define QUICK_TEST_SOURCE_DIR VELMORA_QML_TESTS

#include <QQmlEngine>
#include <QTemporaryDir>
#include <QtQuickTest/quicktest.h>

#include <QQmlContext>

#include <cstdint>
#include <memory>
#include <vector>

#include "app_test_parts.h"
#include "app_root.h"
#include "preferences.h"
#include "texture_registrar.h"

namespace {

// A GameStream texture of four colour quarters, as the runner's video plug-in would register it.
class QuarterSource final : public app::TextureSource {
 public:
  QuarterSource() : pixels_(std::make_shared<std::vector<std::uint8_t>>(kW * kH * 4)) {
    const std::uint8_t bgr[4][3] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {255, 255, 255}};
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const auto* c = bgr[(y >= kH / 2 ? 2 : 0) + (x >= kW / 2 ? 1 : 0)];
        std::uint8_t* p = pixels_->data() + (y * kW + x) * 4;
        p[0] = c[0], p[1] = c[1], p[2] = c[2], p[3] = 255;
      }
  }
  std::optional<app::TextureFrame> obtain() override {
    return app::TextureFrame{pixels_->data(), kW, kH, kW * 4, 1, pixels_};
  }

 private:
  static constexpr int kW = 160, kH = 90;
  std::shared_ptr<std::vector<std::uint8_t>> pixels_;
};

// Lets a test case make a GameStream texture active and drop it again, among the textures the
// screens of the test's root show.
class GameStreamTexture : public QObject {
  Q_OBJECT

 public:
  app::TextureRegistrar* textures = nullptr;
  Q_INVOKABLE void activate() {
    auto& registrar = *textures;
    id_ = registrar.registerTexture(std::make_shared<QuarterSource>());
    registrar.setActiveGameStreamTexture(id_);
    registrar.markFrameAvailable(id_);
  }
  Q_INVOKABLE void deactivate() {
    auto& registrar = *textures;
    registrar.clearActiveGameStreamTexture(id_);
    registrar.unregisterTexture(id_);
  }

 private:
  std::int64_t id_ = -1;
};

class Setup : public QObject {
  Q_OBJECT

 public slots:
  void qmlEngineAvailable(QQmlEngine* engine) {
    engine->addImportPath("qrc:/");
    engine->rootContext()->setContextProperty("GameStreamTexture", &texture_);
    // One engine per test file; the services are made once and outlive them all.
    if (!root_)
      root_ = std::make_unique<app::AppRoot>(runner_.context(), std::make_unique<app::Preferences>(dir_.path(), false),
                                             nullptr, app::testing::standInPortsOf);
    root_->attachTo(*engine);
    texture_.textures = &root_->core().textures();
  }
  void cleanupTestCase() { root_.reset(); }

 private:
  QTemporaryDir dir_;
  app::Clock clock_;
  app::testing::TestRunnerContext runner_{clock_};
  std::unique_ptr<app::AppRoot> root_;
  GameStreamTexture texture_;
};

}  // namespace

QUICK_TEST_MAIN_WITH_SETUP(remote_toolbar, Setup)

#include "toolbar_quick_test.moc"
