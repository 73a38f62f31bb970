// Any run of a viewer's input messages, as the in-app host's two input channels hand them over:
// nothing escapes the handler, and when the viewer leaves every mouse button and key it still
// holds is released (the ledger remembers at most 256 keys at once).
// Input: records of a 16-bit little-endian length, then that many bytes of message text.
#include <QCoreApplication>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>

#include "in_app_host.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// What the desktop would hold: buttons by number, keys by scan code.
struct Desktop final : app::HostInputInjector {
  std::set<int> buttons;
  std::map<int, bool> keys;
  std::size_t most_keys = 0;
  void injectMouseMove(int, int, bool) override {}
  void injectMouseButton(int button, bool pressed) override {
    if (button < 0 || button > 4) button = 0;  // as the injector: the left button
    if (pressed)
      buttons.insert(button);
    else
      buttons.erase(button);
  }
  void injectKey(int, int scanCode, bool pressed) override {
    if (scanCode <= 0 || scanCode > 0xE0FF) return;
    if (pressed)
      keys[scanCode] = true;
    else
      keys.erase(scanCode);
    most_keys = std::max(most_keys, keys.size());
  }
  void injectMouseScroll(int notches) override { check(notches != 0); }
  bool injectText(const QString&) override { return true; }
  std::pair<int, int> screenSize() override { return {1920, 1080}; }
};

// Leaving sends the disconnect; nothing else of signaling is used.
struct Signaling final : app::HostSignaling {
  app::Future<base::Status> connect() override { return app::completedFuture(base::ok()); }
  app::Future<void> close() override { return app::completedFuture(); }
  std::function<void()> subscribe(std::function<void(const messages::Value&)>) override {
    return [] {};
  }
  QString clientId() const override { return {}; }
  bool isTlsProtected() const override { return true; }
  base::Status registerHost(const QString&, const app::GameStreamHostDetails&) override { return base::ok(); }
  base::Status acceptConnection(const QString&, std::optional<std::int64_t>, const std::optional<QString>&,
                                const std::optional<QString>&) override {
    return base::ok();
  }
  base::Status rejectConnection(const QString&) override { return base::ok(); }
  base::Status sendSdpOffer(const QString&, const QString&, const std::optional<QString>&) override {
    return base::ok();
  }
  base::Status sendIceCandidate(const QString&, const QString&, const std::optional<QString>&,
                                const std::optional<int>&, const std::optional<QString>&) override {
    return base::ok();
  }
  base::Status sendDisconnect() override { return base::ok(); }
  base::Status sendGameStreamControlResponse(const QString&, const QString&, std::int64_t, const QString&) override {
    return base::ok();
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static QCoreApplication application(*argc, *argv);
  // The host's log lines go to standard output while no log file is open.
  check(std::freopen("/dev/null", "w", stdout) != nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto desktop = std::make_shared<Desktop>();
  app::InAppHostDeps deps;
  deps.input = desktop;
  deps.signaling = std::make_shared<Signaling>();
  auto host = std::make_shared<app::InAppHost>(std::move(deps));
  for (std::size_t at = 0; at + 2 <= size;) {
    const std::size_t n = std::min<std::size_t>(data[at] | data[at + 1] << 8, size - at - 2);
    host->handleInputMessage(
        QString::fromUtf8(reinterpret_cast<const char*>(data + at + 2), static_cast<qsizetype>(n)));
    at += 2 + n;
  }
  host->disconnectViewer();
  check(desktop->buttons.empty());
  check(desktop->keys.empty() || desktop->most_keys > 256);
  // What the leaving queued runs now, as the app's loop would run it.
  app::drainMicrotasks();
  QCoreApplication::processEvents();
  return 0;
}
