// The viewer's input on this computer: JSON messages of the two input channels, injected through
// the host input injector, with the key ledger releasing what the viewer no longer holds.
#include <cmath>

#include "messages/streaming.h"
#include "in_app_host.h"
#include "app_log.h"

namespace app {
namespace {

const QString kInAppHostInputTag = QStringLiteral("HostService");
constexpr int kScrollUnitsPerNotch = 100;

RemoteInputKeyLedger::Modifiers ledgerModifiers(const streaming::local_input::Modifiers& held) {
  return {{QStringLiteral("ctrl"), held.ctrl},
          {QStringLiteral("alt"), held.alt},
          {QStringLiteral("shift"), held.shift},
          {QStringLiteral("meta"), held.meta}};
}

}  // namespace

std::pair<int, int> scaleToScreen(int x, int y, std::optional<int> fromWidth, std::optional<int> fromHeight,
                                  std::pair<int, int> screen) {
  if (!fromWidth || !fromHeight || *fromWidth <= 0 || *fromHeight <= 0 || screen.first <= 0 || screen.second <= 0)
    return {x, y};
  auto scale = [](int v, int from, int to) {
    return static_cast<int>(std::lround(static_cast<double>(v) * to / from));
  };
  return {scale(x, *fromWidth, screen.first), scale(y, *fromHeight, screen.second)};
}

void InAppHost::handleInputMessage(const QString& message) {
  if (!deps_.input) return;
  HostInputInjector& input = *deps_.input;
  namespace in = streaming::local_input;
  const QByteArray utf8 = message.toUtf8();
  auto read = streaming::decode_input_event<streaming::InputRules::InAppHost>(
      std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
  if (!read.ok()) {
    logs::warning(kInAppHostInputTag,
                  QStringLiteral("Failed to handle input message: ") + QString::fromStdString(read.error().display()));
    return;
  }
  if (const auto* m = std::get_if<in::Mouse>(&*read)) {
    // The injector presses the left button for any number beyond the mouse's five: so is it
    // sent and remembered, or a viewer's "button 7" would leave the left button held.
    const int button = m->button < 0 || m->button > 4 ? 0 : m->button;
    auto absolute = [&] {
      auto [sx, sy] =
          scaleToScreen(m->x.value_or(0), m->y.value_or(0), m->screen_width, m->screen_height, input.screenSize());
      input.injectMouseMove(sx, sy, true);
    };
    if (m->action == "move") {
      absolute();
    } else if (m->action == "move_relative") {
      input.injectMouseMove(m->x.value_or(0), m->y.value_or(0), false);
    } else if (m->action == "down" || m->action == "up") {
      if (m->x && m->y) absolute();
      const bool down = m->action == "down";
      input.injectMouseButton(button, down);
      if (down)
        heldButtons_.insert(button);
      else
        heldButtons_.erase(button);
    }
  } else if (const auto* k = std::get_if<in::Key>(&*read)) {
    std::optional<RemoteInputKeyLedger::Modifiers> modifiers;
    if (k->modifiers) modifiers = ledgerModifiers(*k->modifiers);
    for (int code : ledger_.releasesBeforeKey(modifiers, k->pressed, k->scan_code)) input.injectKey(0, code, false);
    input.injectKey(k->vk_code && *k->vk_code != 0 ? *k->vk_code : k->key_code, k->scan_code, k->pressed);
    ledger_.record(k->scan_code, k->pressed);
  } else if (const auto* t = std::get_if<in::Text>(&*read)) {
    if (!t->text.empty() && !input.injectText(QString::fromStdString(t->text)))
      logs::warning(kInAppHostInputTag, QStringLiteral("Failed to inject remote text input"));
  } else if (const auto* sc = std::get_if<in::Scroll>(&*read); sc && sc->delta_y != 0) {
    // Hundredths of a notch, positive down; the wheel turns in whole notches, positive up.
    const long long total = static_cast<long long>(scrollRemainder_) + sc->delta_y;
    const long long notches = total / kScrollUnitsPerNotch;
    scrollRemainder_ = static_cast<int>(total - notches * kScrollUnitsPerNotch);
    if (notches != 0) input.injectMouseScroll(static_cast<int>(-notches));
  }
}

}  // namespace app
