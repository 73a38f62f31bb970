// The file side of the in-app host: the entry of the file protocol on the current file channel
// (the file-only transport, which may serve as that channel, is in_app_file_transport).
#include "messages/json.h"
#include "async_task.h"
#include "in_app_host.h"
#include "in_app_host_fields.h"
#include "app_log.h"

namespace app {
namespace {

using namespace host_fields;

const QString kInAppHostFilesTag = QStringLiteral("HostService");

}  // namespace

// ---- the file protocol ------------------------------------------------------------------------

void InAppHost::handleFileText(SessionDataChannel* channel, const QString& message) {
  if (!channel || channel != fileChannel_.get()) return;
  const QByteArray utf8 = message.toUtf8();
  auto decoded = messages::parse_json_value(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
  if (!decoded.ok() || !decoded.value().is_object()) {
    logs::warning(kInAppHostFilesTag, QStringLiteral("Failed to parse file message: ") +
                                          (decoded.ok() ? QStringLiteral("not a JSON object")
                                                        : QString::fromStdString(decoded.error().display())));
    return;
  }
  const messages::Value& m = decoded.value();
  const QString type = textField(m, "type").value_or(QString());
  logs::debug(kInAppHostFilesTag, QStringLiteral("Received file message: ") + type);
  if (files_) {
    files_->handleText(channel, m);
  }
}

void InAppHost::handleFileBinary(SessionDataChannel* channel, const std::vector<std::uint8_t>& bytes) {
  if (!channel || channel != fileChannel_.get()) return;
  if (files_) files_->handleBinary(channel, bytes);
}

}  // namespace app
