// A file channel whose far end is the test: it records what the viewer sends and lets the test
// answer as the host would.
#pragma once

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <functional>
#include <vector>

#include "messages/data_channels.h"
#include "async_task.h"
#include "base/result.h"
#include "session_peer.h"

namespace app::testing {

class HostChannel final : public SessionDataChannel {
 public:
  explicit HostChannel(QString label = "file") : label_(std::move(label)) {}
  QString label() const override { return label_; }
  rtc::DataChannelState state() const override { return state_; }
  base::Status sendText(const QString& text) override {
    if (state_ != rtc::DataChannelState::Open) return base::Err("channel not open");
    texts.push_back(QJsonDocument::fromJson(text.toUtf8()).object());
    raw.push_back(text);
    if (onHostText) onHostText(texts.back());
    return base::ok();
  }
  base::Status sendBinary(std::span<const std::uint8_t> data) override {
    if (state_ != rtc::DataChannelState::Open) return base::Err("channel not open");
    frames.emplace_back(data.begin(), data.end());
    if (onHostBinary) onHostBinary(frames.back());
    return base::ok();
  }
  std::uint64_t bufferedAmount() const override { return buffered ? buffered() : 0; }
  Future<std::optional<QString>> remoteAddress() override { return completedFuture(hostAddress); }
  Future<void> close() override {
    setState(rtc::DataChannelState::Closed);
    return completedFuture();
  }
  void setState(rtc::DataChannelState st) {
    state_ = st;
    if (onStateChange) onStateChange(st);
  }
  // The host's side.
  void hostSays(const QJsonObject& o) {
    if (onTextMessage) onTextMessage(QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)));
  }
  void hostSends(const std::vector<std::uint8_t>& frame) {
    if (onBinaryMessage) onBinaryMessage(frame);
  }
  std::vector<QJsonObject> ofType(const QString& type) const {
    std::vector<QJsonObject> out;
    for (const auto& t : texts)
      if (t.value("type").toString() == type) out.push_back(t);
    return out;
  }

  std::function<void(const QJsonObject&)> onHostText;
  std::function<void(const std::vector<std::uint8_t>&)> onHostBinary;
  std::function<std::uint64_t()> buffered;
  // Where the session reached the host.
  std::optional<QString> hostAddress;
  std::vector<QJsonObject> texts;
  std::vector<QString> raw;
  std::vector<std::vector<std::uint8_t>> frames;

 private:
  QString label_;
  rtc::DataChannelState state_ = rtc::DataChannelState::Open;
};

// A step's outcome once done: whether it failed, and why (empty when it did not).
template <class T>
bool failed(const Future<base::Result<T>>& f) {
  return f.done() && !f.get().ok();
}
template <class T>
std::string why(const Future<base::Result<T>>& f) {
  if (!f.done()) return "not done";
  return f.get().error();
}

inline void writeFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  f.open(QIODevice::WriteOnly);
  f.write(bytes);
}

inline QByteArray pattern(qsizetype n) {
  QByteArray b(n, Qt::Uninitialized);
  for (qsizetype i = 0; i < n; ++i) b[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return b;
}

inline std::vector<std::uint8_t> downloadFrame(const QString& id, std::uint32_t index, const QByteArray& data) {
  QByteArray idb = id.toLatin1();
  return data_channels::chunk_frame(
      std::string_view(idb.constData(), 36), index,
      {reinterpret_cast<const std::uint8_t*>(data.constData()), static_cast<std::size_t>(data.size())});
}

inline QStringList partialFiles(const QString& dir) {
  return QDir(dir).entryList({"*.velmora-part-*"}, QDir::Files | QDir::Hidden);
}

}  // namespace app::testing
