// The viewer's input on this computer: JSON messages of the two input channels, injected through
// the host input injector, with the key ledger releasing what the viewer no longer holds.
#include <cmath>

#include "messages/json.h"
#include "in_app_host.h"
#include "in_app_host_fields.h"
#include "log_service.h"

namespace app {
namespace {

const QString kInAppHostInputTag = QStringLiteral("HostService");
constexpr int kScrollUnitsPerNotch = 100;

using host_fields::member;

// The message's fields by the host's field rules; a present field of the wrong type (a
// fractional "x", a text "pressed") fails the whole message.
[[noreturn]] void mistyped(const char* key, const char* what) {
  throw FormatError(std::string("field \"") + key + "\" is not " + what);
}

std::optional<int> integer(const messages::Value& obj, const char* key) {
  if (!member(obj, key)) return std::nullopt;
  if (auto v = host_fields::intField(obj, key)) return v;
  mistyped(key, "an integer");
}

std::optional<QString> string(const messages::Value& obj, const char* key) {
  if (!member(obj, key)) return std::nullopt;
  if (auto v = host_fields::textField(obj, key)) return v;
  mistyped(key, "a string");
}

bool boolean(const messages::Value& obj, const char* key) {
  const messages::Value* v = member(obj, key);
  if (!v) return false;
  if (!v->is_bool()) mistyped(key, "a bool");
  return v->as_bool();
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
  try {
    const QByteArray utf8 = message.toUtf8();
    auto decoded = messages::parse_json_value(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
    if (!decoded.ok()) throw FormatError(decoded.error().display());
    const messages::Value& m = decoded.value();
    if (!m.is_object()) throw FormatError("input message is not a JSON object");
    const QString type = string(m, "type").value_or(QString());
    if (type == "mouse") {
      const QString action = string(m, "action").value_or(QString());
      std::optional<int> x = integer(m, "x"), y = integer(m, "y");
      // The injector presses the left button for any number beyond the mouse's five: so is it
      // sent and remembered, or a viewer's "button 7" would leave the left button held.
      int button = integer(m, "button").value_or(0);
      if (button < 0 || button > 4) button = 0;
      std::optional<int> width = integer(m, "screenWidth"), height = integer(m, "screenHeight");
      auto absolute = [&] {
        auto [sx, sy] = scaleToScreen(x.value_or(0), y.value_or(0), width, height, input.screenSize());
        input.injectMouseMove(sx, sy, true);
      };
      if (action == "move") {
        absolute();
      } else if (action == "move_relative") {
        input.injectMouseMove(x.value_or(0), y.value_or(0), false);
      } else if (action == "down" || action == "up") {
        if (x && y) absolute();
        const bool down = action == "down";
        input.injectMouseButton(button, down);
        if (down) heldButtons_.insert(button);
        else heldButtons_.erase(button);
      }
    } else if (type == "key") {
      std::optional<RemoteInputKeyLedger::Modifiers> modifiers;
      if (const messages::Value* mods = member(m, "modifiers"); mods && mods->is_object()) {
        RemoteInputKeyLedger::Modifiers map;
        for (const auto& [name, codes] : RemoteInputKeyLedger::modifierGroups()) {
          const messages::Value* held = mods->find(name.toStdString());
          map[name] = held && held->is_bool() && held->as_bool();
        }
        modifiers = map;
      }
      const int keyCode = integer(m, "keyCode").value_or(0);
      const std::optional<int> vkCode = integer(m, "vkCode");
      const int scanCode = integer(m, "scanCode").value_or(0);
      const bool pressed = boolean(m, "pressed");
      for (int code : ledger_.releasesBeforeKey(modifiers, pressed, scanCode)) input.injectKey(0, code, false);
      input.injectKey(vkCode && *vkCode != 0 ? *vkCode : keyCode, scanCode, pressed);
      ledger_.record(scanCode, pressed);
    } else if (type == "text") {
      const QString t = string(m, "text").value_or(QString());
      if (!t.isEmpty() && !input.injectText(t))
        LogService::instance().warning(kInAppHostInputTag, QStringLiteral("Failed to inject remote text input"));
    } else if (type == "scroll") {
      (void)integer(m, "deltaX");
      const int deltaY = integer(m, "deltaY").value_or(0);
      if (deltaY != 0) {
        // Hundredths of a notch, positive down; the wheel turns in whole notches, positive up.
        const long long total = static_cast<long long>(scrollRemainder_) + deltaY;
        const long long notches = total / kScrollUnitsPerNotch;
        scrollRemainder_ = static_cast<int>(total - notches * kScrollUnitsPerNotch);
        if (notches != 0) input.injectMouseScroll(static_cast<int>(-notches));
      }
    }
  } catch (...) {
    LogService::instance().warning(kInAppHostInputTag, QStringLiteral("Failed to handle input message: ") +
                                                           QString::fromStdString(errorText(std::current_exception())));
  }
}

}  // namespace app
