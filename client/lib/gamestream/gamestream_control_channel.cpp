#include "gamestream_control_channel.h"

#include <QNetworkDatagram>
#include <QUdpSocket>

#include <algorithm>
#include <vector>

#include "base/byte_order.h"
#include "clock.h"
#include "gamestream_wire.h"
#include "app_log.h"

namespace app {

namespace {
constexpr const char* kControlChannelTag = kGameStreamSessionLogTag;

constexpr std::int64_t kRetryDelaysMs[] = {25, 60, 120, 250, 500, 1000};
constexpr int kMaxRetransmissions = 6;
constexpr const char* kNotAcknowledged = "GameStream control packet was not acknowledged";
}  // namespace

std::int64_t gameStreamSessionNowUs(const Clock& clock) { return clock.nowMs() * 1000; }

void closeGameStreamSocket(std::unique_ptr<QUdpSocket>& socket) {
  if (!socket) return;
  QObject::disconnect(socket.get(), nullptr, nullptr, nullptr);
  socket->close();
  socket.release()->deleteLater();  // may be inside its own readyRead
}

GameStreamControlChannel::GameStreamControlChannel(Clock& clock, const SessionLifecycleGate& gate, QObject* context,
                                                   Events events)
    : clock_(clock), gate_(gate), context_(context), events_(std::move(events)) {}

GameStreamControlChannel::~GameStreamControlChannel() {
  close();
  cancelDeferredIdr();
  for (auto& [seq, p] : pending_)
    p.acked.fail(base::Err(base::ErrorKind::cancelled, "GameStream control channel closed before the acknowledgement"));
}

void GameStreamControlChannel::open(std::unique_ptr<QUdpSocket> socket, const QHostAddress& host, quint16 port) {
  socket_ = std::move(socket);
  host_ = host;
  hostSet_ = true;
  port_ = port;
  QObject::connect(socket_.get(), &QUdpSocket::readyRead, context_, [this] { onReadable(); });
  QObject::connect(socket_.get(), &QUdpSocket::errorOccurred, context_, [this] {
    logs::warning(kControlChannelTag, "Control socket error: " + (socket_ ? socket_->errorString() : QString()));
  });
}

void GameStreamControlChannel::close() {
  for (auto* t : {&retryTimer_, &heartbeatTimer_}) {
    if (*t) clock_.cancel(*t);
    *t = 0;
  }
  closeGameStreamSocket(socket_);
  host_.clear();
  hostSet_ = false;
  port_ = 0;
}

void GameStreamControlChannel::reset() {
  sequence_ = 0;
  auto pending = std::move(pending_);
  pending_.clear();
  supersession_.clear();
  for (auto& [seq, p] : pending) p.acked.fail(base::Err(kNotAcknowledged));
  lastIdrMs_.reset();
}

bool GameStreamControlChannel::ready() const { return !gate_.closed() && socket_ && hostSet_; }

std::pair<bool, std::optional<Future<base::Status>>> GameStreamControlChannel::send(const QByteArray& message,
                                                                                    bool reliable,
                                                                                    std::optional<QString> target) {
  if (!ready() || !key_ || message.isEmpty()) return {false, std::nullopt};
  const auto tag = crypto::control_tag(
      std::span(reinterpret_cast<const std::uint8_t*>(message.constData()), static_cast<std::size_t>(message.size())),
      *key_);
  QByteArray datagram = message;
  datagram.append(reinterpret_cast<const char*>(tag.data()), static_cast<qsizetype>(tag.size()));
  qint64 sent = socket_->writeDatagram(datagram, host_, port_);
  if (sent < 0) {
    logs::debug(kControlChannelTag, "Control packet send failed: " + socket_->errorString());
    sent = 0;
  }
  const bool all = sent == datagram.size();
  if (!reliable || message.size() < 5) return {all, std::nullopt};
  const auto* d = reinterpret_cast<const std::uint8_t*>(message.constData());
  const auto seq = base::load_le<std::uint32_t>(d + 1);
  if (pending_.count(seq)) retire(seq, false);
  Pending p;
  p.datagram = std::move(datagram);
  p.target = target;
  p.nextAtMs = clock_.nowMs() + (all ? kRetryDelaysMs[0] : 0);
  if (target) supersession_[*target] = seq;
  auto future = p.acked.future();
  pending_.emplace(seq, std::move(p));
  ensureRetryTimer();
  return {true, future};
}

// The timer wakes at the earliest retransmission due, not on a fixed tick, so every resend
// leaves on its schedule.
void GameStreamControlChannel::ensureRetryTimer() {
  if (pending_.empty()) return;
  std::int64_t due = INT64_MAX;
  for (const auto& [seq, p] : pending_) due = std::min(due, p.nextAtMs);
  if (retryTimer_) clock_.cancel(retryTimer_);
  const std::int64_t wait = std::max<std::int64_t>(0, due - clock_.nowMs());
  retryTimer_ = clock_.callLater(wait, context_, [this] {
    retryTimer_ = 0;
    retryTick();
  });
}

void GameStreamControlChannel::retryTick() {
  if (!ready() || pending_.empty()) return;
  const auto now = clock_.nowMs();
  std::vector<std::uint32_t> keys;
  for (const auto& [seq, p] : pending_) keys.push_back(seq);
  std::vector<std::uint32_t> givenUp;
  for (auto seq : keys) {
    auto it = pending_.find(seq);
    if (it == pending_.end() || now < it->second.nextAtMs) continue;
    auto& p = it->second;
    const bool newest = p.target && supersession_.count(*p.target) && supersession_[*p.target] == seq;
    if (p.retransmissions < kMaxRetransmissions || newest) {
      if (socket_->writeDatagram(p.datagram, host_, port_) < 0)
        logs::debug(kControlChannelTag, "Reliable control retransmit failed: " + socket_->errorString());
      if (p.retransmissions < kMaxRetransmissions) {
        ++p.retransmissions;
        p.nextAtMs = now + (p.retransmissions < kMaxRetransmissions ? kRetryDelaysMs[p.retransmissions] : 250);
      } else {
        p.nextAtMs = now + 500;
      }
    } else {
      givenUp.push_back(seq);
    }
  }
  for (auto seq : givenUp) {
    retire(seq, false);
    logs::warning(kControlChannelTag,
                  "Reliable control packet was not acknowledged (sequence=" + QString::number(seq) + ")");
  }
  ensureRetryTimer();
}

void GameStreamControlChannel::retire(std::uint32_t sequence, bool acknowledged) {
  auto it = pending_.find(sequence);
  if (it == pending_.end()) return;
  auto p = std::move(it->second);
  pending_.erase(it);
  if (p.target) {
    auto t = supersession_.find(*p.target);
    if (t != supersession_.end() && t->second == sequence) supersession_.erase(t);
  }
  if (acknowledged)
    p.acked.resolve(base::ok());
  else
    p.acked.fail(base::Err(kNotAcknowledged));
}

void GameStreamControlChannel::onReadable() {
  while (socket_ && socket_->hasPendingDatagrams()) {
    const QNetworkDatagram dg = socket_->receiveDatagram();
    if (!hostSet_ || dg.senderAddress().toIPv4Address() != host_.toIPv4Address() || dg.senderPort() != port_) continue;
    const QByteArray data = dg.data();
    // An answer may be its type alone.
    const bool valid =
        key_ && crypto::verify_control_datagram(std::span(reinterpret_cast<const std::uint8_t*>(data.constData()),
                                                          static_cast<std::size_t>(data.size())),
                                                *key_, 1);
    if (!valid) {
      logs::debug(kControlChannelTag, "Rejected unauthenticated GameStream control response");
      continue;
    }
    const QByteArray message = data.left(data.size() - 16);
    const QString prefix = "Error processing control packet: ";
    // A message that cannot be handled is logged and the next one read; a throw is a listener's bug.
    callListener(events_.alive);
    base::Status handled = base::ok();
    callListener([&] { handled = handle(message); });
    if (!handled) logs::warning(kControlChannelTag, prefix + QString::fromStdString(handled.error()));
  }
}

base::Status GameStreamControlChannel::handle(const QByteArray& m) {
  const auto* d = reinterpret_cast<const std::uint8_t*>(m.constData());
  if (d[0] == gsAck) {
    if (m.size() >= 5) retire(base::load_le<std::uint32_t>(d + 1), true);
    return base::ok();
  }
  return events_.message ? events_.message(m) : base::ok();
}

void GameStreamControlChannel::startHeartbeat(std::int64_t g) {
  heartbeatTimer_ = clock_.callLater(1000, context_, [this, g] {
    heartbeatTimer_ = 0;
    if (!gate_.isCurrent(g)) return;
    if (ready()) send(gsControlMessage(gsHeartbeat, nextSequence()), false);
    startHeartbeat(g);
  });
}

void GameStreamControlChannel::requestIdr(const QString& reason) {
  if (!ready()) return;
  const std::int64_t g = gate_.generation();
  const auto now = clock_.nowMs();
  if (lastIdrMs_ && now - *lastIdrMs_ < 2000) {
    idrDeferredReason_ = reason;
    if (!idrDeferredTimer_) {
      idrDeferredTimer_ = clock_.callLater(2000 - (now - *lastIdrMs_), context_, [this, g] {
        idrDeferredTimer_ = 0;
        auto r = std::move(idrDeferredReason_);
        idrDeferredReason_.reset();
        if (!r) return;
        lastIdrMs_ = clock_.nowMs();
        sendIdrNow(*r, g);
      });
    }
    return;
  }
  cancelDeferredIdr();
  lastIdrMs_ = now;
  sendIdrNow(reason, g);
}

void GameStreamControlChannel::cancelDeferredIdr() {
  if (idrDeferredTimer_) clock_.cancel(idrDeferredTimer_);
  idrDeferredTimer_ = 0;
  idrDeferredReason_.reset();
}

void GameStreamControlChannel::sendIdrNow(const QString& reason, std::int64_t g) {
  if (!gate_.isCurrent(g) || !ready()) return;
  send(gsControlMessage(gsIdr, nextSequence()), true);
  logs::info(kControlChannelTag, "Requested IDR frame (" + reason + ")");
}

}  // namespace app
