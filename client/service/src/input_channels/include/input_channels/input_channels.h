#pragma once
// The handlers of a viewer's `input-reliable` and `input-realtime` channels: keep-alives,
// display-mode requests, clipboard frames (handed on), machine requests and input events,
// which become operations on the sender in the streaming service's input-sender slot.
//
// Logs carry counts and event kinds, never key codes, typed text or a raw message; machine
// and display-mode requests name the viewer, and restart and display-mode changes are taken
// at most once per 10 s per viewer.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/result.h"
#include "input_sender/input_sender.h"
#include "messages/streaming.h"
#include "platform/input/display_modes.h"
#include "platform/input/display_settings.h"
#include "platform/input/system_input.h"
#include "runtime/task.h"
#include "streaming/callbacks.h"

namespace input_channels {

using streaming::InputEvent;
using streaming::InputHandlers;
using streaming::InputMessageContext;
using streaming::InputSender;
using streaming::Instant;
using streaming::SharedInputSlot;
using streaming::SharedLastActivity;

// One injection: an operation on the slot's sender, run on the sender's injection thread.
using Injection = std::function<void(input_sender::InputSender&)>;
// Injections one viewer may have waiting; its handler waits for room past that.
inline constexpr std::size_t kInjectionQueueLimit = 64;

// What the input handlers need of the slot's sender. The slot may hold another kind of sender
// (the seam only asks for release_all_gamepads); to the handlers that counts as no sender.
//
// Injections run on a thread of the sender's own, never on the run time's threads: a helper that
// reads slowly or a long text then holds up no frame, and no other viewer's events wait behind
// one viewer's queue (viewers take turns, one injection each). One viewer's injections run in
// the order they were queued.
class ChannelInputSender : public InputSender {
 public:
  ChannelInputSender() = default;
  ChannelInputSender(const ChannelInputSender&) = delete;
  ChannelInputSender& operator=(const ChannelInputSender&) = delete;
  ~ChannelInputSender() override;

  // One operation on the sender; the caller holds `mu`.
  virtual base::Status with(const std::function<base::Status(input_sender::InputSender&)>& op) = 0;
  base::Status release_all_gamepads() override;
  // The sender with the lock its other users share (GameStream sessions on the same capture);
  // null for a sender of its own.
  virtual std::shared_ptr<input_sender::SharedInputSender> shared() const { return nullptr; }

  // Queues `op` behind the earlier injections of `viewer` (any key that tells viewers apart);
  // waits, without holding a thread, while that viewer has kInjectionQueueLimit waiting.
  runtime::Task<void> inject(const void* viewer, Injection op);
  // Returns once every injection queued before the call has run.
  void flush();

 protected:
  // Ends the thread after the running injection; the rest are dropped. Derived senders call it
  // before their members go, since the thread reaches them through with().
  void stop_injections();

 private:
  struct Lane;
  void run_injections();
  // Under qmu_: false when the lane of `viewer` is full.
  bool try_queue(const void* viewer, Injection& op, std::shared_ptr<Lane>& lane);

  std::mutex qmu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::map<const void*, std::shared_ptr<Lane>> lanes_;
  std::deque<std::shared_ptr<Lane>> turns_;  // lanes with injections waiting, in turn order
  std::uint64_t queued_ = 0;                 // injections ever queued
  std::uint64_t done_ = 0;                   // and ever run or dropped
  bool stopping_ = false;
  std::thread thread_;  // started at the first injection
};

// A sender of its own (the in-process capture's).
std::shared_ptr<ChannelInputSender> make_channel_sender(input_sender::InputSender sender);
// The capture receiver's sender, which its connector shares: its lock is taken per operation.
std::shared_ptr<ChannelInputSender> make_channel_sender(std::shared_ptr<input_sender::SharedInputSender> shared);

// Process-wide state of the input channels.
inline std::atomic<bool> FIRST_INPUT_MESSAGE{true};
// The last picture size a `mouse` event on input-reliable gave, width and height as one value:
// viewers' events run on several threads, and a width of one with a height of another is no size.
struct PictureSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const PictureSize&) const = default;
};
inline std::atomic<PictureSize> LAST_SCREEN_SIZE{PictureSize{}};
static_assert(std::atomic<PictureSize>::is_always_lock_free);
inline std::atomic<std::uint64_t> INPUT_WITHOUT_SENDER_COUNT{0};
inline std::atomic<std::uint64_t> MOUSE_EVENT_COUNT{0};
inline std::atomic<std::uint64_t> MOUSE_MOVE_FAILURE_COUNT{0};
// Tests: back to the values of a fresh process.
void reset_input_channel_state();

inline constexpr auto kMachineRequestInterval = std::chrono::seconds(10);

struct InputChannelDeps {
  // The display the relative moves read the pointer of; default: the process's system input.
  std::function<std::shared_ptr<platform::input::SystemInput>()> system;
  // The display modes; null (with a reason) when there is no display. Default: XRandR on
  // $DISPLAY, opened once on first use, on the blocking pool.
  std::function<base::Result<std::shared_ptr<platform::input::DisplaySettings>>()> display;
  // The clipboard receiver: true when the text was a clipboard frame. Default: never.
  std::function<runtime::Task<bool>(std::string text, InputMessageContext ctx)> clipboard;
  std::function<void()> request_sas;
  std::function<void()> request_restart;
};

class InputChannelHandlers final : public InputHandlers {
 public:
  explicit InputChannelHandlers(InputChannelDeps deps = {});

  runtime::Task<void> handle_input_message(InputMessageContext ctx, rtc::DataChannelMessage message) override;
  runtime::Task<void> handle_realtime_input_message(SharedInputSlot input_sender, SharedLastActivity last_activity,
                                                    rtc::DataChannelMessage message) override;

  // A Ctrl+Alt+Del or restart request ({"type":"sas"} or {"type":"restart"}) from the viewer is
  // carried out; true when `text` was one. Also for the clipboard companion's channel, which is
  // all a viewer whose video and input go over GameStream has of its WebRTC session.
  bool handle_machine_request(const std::string& viewer_id, std::string_view text);

  // The display-mode replies as sent, for a list and a change.
  static std::string display_modes_reply(const std::vector<gamestream_host::DisplayMode>& modes,
                                         const std::optional<platform::input::DisplayMode>& current);
  static std::string display_change_reply(std::uint32_t width, std::uint32_t height, bool ok);

 private:
  runtime::Task<void> list_display_modes(InputMessageContext ctx);
  runtime::Task<void> set_display_resolution(InputMessageContext ctx, std::uint32_t width, std::uint32_t height);
  void machine_request(const std::string& viewer_id, bool restart);
  using SystemSource = std::function<std::shared_ptr<platform::input::SystemInput>()>;
  // Run on the sender's injection thread; they reach the handlers only through `system`.
  static void handle_event(const SystemSource& system, input_sender::InputSender& s, const InputEvent& event);
  static void handle_realtime_event(const SystemSource& system, input_sender::InputSender& s, const InputEvent& event);
  // True when `viewer_id` may make another request of `kind` now; records it when so.
  bool take_turn(std::map<std::string, Instant>& turns, const std::string& viewer_id);

  InputChannelDeps deps_;
  std::shared_ptr<const SystemSource> system_;  // deps_.system, shared with queued injections
  std::mutex turns_mu_;
  std::map<std::string, Instant> restart_turns_;
  std::map<std::string, Instant> display_turns_;
  std::atomic<std::uint64_t> realtime_failures_{0};
};

}  // namespace input_channels
