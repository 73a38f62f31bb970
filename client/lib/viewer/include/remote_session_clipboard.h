// The viewer session's clipboard part, without the session: the clipboard exchange
// (clipboard_sync.h) with the system clipboard the session opens, made when it first starts from
// the ports the session gives then, and the routing of the host's text: its clipboard frames to the exchange
// (dropped while there is none), the rest on.
#pragma once

#include <QString>

#include <functional>
#include <memory>

#include "clipboard_sync.h"

namespace app {

class Clock;

class RemoteSessionClipboard {
 public:
  using MakePorts = std::function<ClipboardSync::Ports()>;
  using OpenClipboard = std::function<std::shared_ptr<platform::clipboard::Clipboard>()>;
  // `openClipboard` unset: the exchange has no system clipboard.
  RemoteSessionClipboard(Clock& clock, MakePorts makePorts, OpenClipboard openClipboard = {})
      : clock_(clock), makePorts_(std::move(makePorts)), openClipboard_(std::move(openClipboard)) {}

  void start();
  void stop();
  bool running() const { return running_; }
  const std::shared_ptr<ClipboardSync>& exchange() const { return exchange_; }

  // Host text from an input or clipboard channel.
  void deliver(const QString& text);
  std::function<void(const QString&)> onOtherText;

 private:
  Clock& clock_;
  MakePorts makePorts_;
  OpenClipboard openClipboard_;
  bool running_ = false;
  std::shared_ptr<ClipboardSync> exchange_;
};

}  // namespace app
