#pragma once
// The signaling WebSocket split into a read half (the reader task) and a write half (the
// writer task). Both halves may be used at the same time from different tasks.

#include <memory>
#include <string>

#include "base/result.h"
#include "runtime/core.h"

namespace signaling {

struct WsItem {
  enum class Kind { Text, Binary, Ping, Pong, Close, Error, End };
  Kind kind;
  std::string data;  // the text of a Text item, the error text of an Error item
};

class WsReadHalf {
 public:
  virtual ~WsReadHalf() = default;
  // The next item. An aborted task leaves this with an exception, never with an item.
  virtual runtime::Task<WsItem> next() = 0;
};

class WsWriteHalf {
 public:
  virtual ~WsWriteHalf() = default;
  // Sends one text frame and flushes it to the transport.
  virtual runtime::Task<base::Status> send_text(std::string text) = 0;
};

struct WsHalves {
  std::unique_ptr<WsReadHalf> read;
  std::unique_ptr<WsWriteHalf> write;
};

// Resolves, connects (TLS for wss), and runs the opening handshake. Errors name the failing stage;
// they never carry the URL's query.
runtime::Task<base::Result<WsHalves>> open_websocket(const std::string& url);

}  // namespace signaling
