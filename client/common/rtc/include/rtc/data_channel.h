#pragma once
// SCTP data channels.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "rtc/types.h"

namespace rtc {

namespace detail {
struct ChannelCore;
}

struct DataChannelInit {
  bool ordered = true;
  std::optional<std::uint16_t> max_retransmits;
  std::optional<std::uint16_t> max_packet_life_time;  // ms
  std::string protocol;
  bool negotiated = false;  // true: both sides create it with the same id, no in-band open
  std::optional<std::uint16_t> id;
};

struct DataChannelMessage {
  bool is_string = false;
  std::vector<std::uint8_t> data;
  std::string_view text() const { return {reinterpret_cast<const char*>(data.data()), data.size()}; }
};

class DataChannel {
 public:
  explicit DataChannel(std::shared_ptr<detail::ChannelCore> core) : core_(std::move(core)) {}
  ~DataChannel();

  std::string label() const;
  std::optional<std::uint16_t> id() const;
  bool ordered() const;
  std::optional<std::uint16_t> max_retransmits() const;
  std::optional<std::uint16_t> max_packet_life_time() const;
  std::string protocol() const;
  bool negotiated() const;
  DataChannelState ready_state() const;
  // Bytes queued and not yet sent; 0 while there is no transport.
  std::uint64_t buffered_amount() const;
  std::uint64_t buffered_amount_low_threshold() const;
  void set_buffered_amount_low_threshold(std::uint64_t bytes);

  base::Status send_text(std::string_view text);
  base::Status send_binary(std::span<const std::uint8_t> data);
  void close();

  // Events, on the peer connection's executor, one at a time in order.
  void on_open(std::function<void()> f);
  void on_close(std::function<void()> f);
  void on_error(std::function<void(std::string)> f);
  void on_buffered_amount_low(std::function<void()> f);
  // The next message is delivered only after the previous handler returned.
  void on_message(std::function<void(DataChannelMessage)> f);
  // The next message is delivered only after done() was called (from any thread).
  void on_message_async(std::function<void(DataChannelMessage, std::function<void()> done)> f);

  std::shared_ptr<detail::ChannelCore> core() const { return core_; }

 private:
  std::shared_ptr<detail::ChannelCore> core_;
};

}  // namespace rtc
