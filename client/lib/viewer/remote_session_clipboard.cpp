// The session's side of the clipboard exchange: which channel carries it, the setting that
// switches it, and the routing of the host's clipboard frames to it.
#include <QJsonDocument>
#include <QJsonObject>

#include "clipboard_sync.h"
#include "remote_session_service.h"
#include "viewer_context.h"

namespace app {

void RemoteSessionNotifier::startClipboardSync() {
  clipboardSync_ = true;
  if (!clipboardSyncer_) {
    std::weak_ptr<RemoteSessionNotifier> weak = weak_from_this();
    ClipboardSync::Ports ports;
    // input-reliable while it is open (WebRTC sessions), else the companion's channel; chosen
    // again for every send.
    ports.transport = [weak]() -> std::shared_ptr<SessionDataChannel> {
      auto s = weak.lock();
      if (!s) return nullptr;
      if (s->reliable_ && s->reliable_->isOpen()) return s->reliable_;
      if (s->clipboard_ && s->clipboard_->isOpen()) return s->clipboard_;
      return nullptr;
    };
    ports.enabled = [weak] {
      auto s = weak.lock();
      return s && s->context_.currentSettings().clipboardSync;
    };
    ports.disposed = [weak] {
      auto s = weak.lock();
      return !s || s->disposed_;
    };
    clipboardSyncer_ = std::make_shared<ClipboardSync>(std::move(ports), systemClipboard());
  }
  clipboardSyncer_->start();
}

void RemoteSessionNotifier::stopClipboardSync() {
  clipboardSync_ = false;
  if (clipboardSyncer_) clipboardSyncer_->stop();
}

void RemoteSessionNotifier::deliverInputChannelText(const QString& text) {
  if (text.contains(QLatin1String("\"clipboard\""))) {
    QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    if (doc.isObject() && doc.object().value("type").toString() == "clipboard") {
      if (clipboardSyncer_) clipboardSyncer_->enqueueIncoming(doc.object());
      return;
    }
  }
  if (onInputChannelMessage) onInputChannelMessage(text);
}

}  // namespace app
