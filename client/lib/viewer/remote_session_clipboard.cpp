#include "remote_session_clipboard.h"

#include "messages/json.h"
#include "remote_session_service.h"
#include "viewer_context.h"

namespace app {

void RemoteSessionClipboard::start() {
  running_ = true;
  if (!exchange_)
    exchange_ = std::make_shared<ClipboardSync>(clock_, makePorts_(), openClipboard_ ? openClipboard_() : nullptr);
  exchange_->start();
}

void RemoteSessionClipboard::stop() {
  running_ = false;
  if (exchange_) exchange_->stop();
}

void RemoteSessionClipboard::deliver(const QString& text) {
  if (text.contains(QLatin1String("\"clipboard\""))) {
    const QByteArray utf8 = text.toUtf8();
    auto parsed = messages::parse_json_value(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
    const messages::Value* type = parsed && parsed->is_object() ? parsed->find("type") : nullptr;
    if (type && type->is_string() && type->as_string() == "clipboard") {
      if (exchange_) exchange_->enqueueIncoming(*parsed);
      return;
    }
  }
  if (onOtherText) onOtherText(text);
}

// The ports of the session's exchange: input-reliable while it is open (WebRTC sessions), else
// the companion's channel, chosen again for every send.
ClipboardSync::Ports RemoteSessionNotifier::clipboardPorts() {
  // Asked of a session that may be gone: the gate's ticket answers for it.
  ClipboardSync::Ports ports;
  ports.transport = [this, life = gate_.ticket()]() -> std::shared_ptr<SessionDataChannel> {
    if (!life.current()) return nullptr;
    if (const auto& reliable = input_.reliable(); reliable && reliable->isOpen()) return reliable;
    if (clipboard_ && clipboard_->isOpen()) return clipboard_;
    return nullptr;
  };
  ports.enabled = [this, life = gate_.ticket()] { return life.current() && context_.currentSettings().clipboardSync; };
  ports.disposed = [life = gate_.ticket()] { return !life.current(); };
  return ports;
}

}  // namespace app
