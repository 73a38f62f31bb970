#include "input_channels/input_channels.h"

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "base/overloaded.h"
#include "base/utf8.h"
#include "host_control/host_control.h"
#include "input_sender/direct_input.h"
#include "logging/log.h"
#include "messages/json.h"
#include "messages/streaming.h"
#include "platform/input/keys.h"
#include "runtime/blocking.h"
#include "runtime/sync.h"
#include "streaming/input_slot.h"

namespace input_channels {

using namespace streaming;

namespace pi = platform::input;
using Sender = input_sender::InputSender;  // the real one; streaming::InputSender is the slot's seam
namespace in = streaming::input;

base::Status ChannelInputSender::release_all_gamepads() {
  return with([](Sender& s) { return s.release_all_gamepads(); });
}

struct ChannelInputSender::Lane {
  const void* viewer = nullptr;
  std::deque<Injection> queue;
  bool in_turn = false;  // waiting in turns_ or running
  runtime::Notify room;  // a turn was taken: there may be room again
};

ChannelInputSender::~ChannelInputSender() { stop_injections(); }

void ChannelInputSender::stop_injections() {
  {
    std::lock_guard l(qmu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard l(qmu_);
  for (auto& [viewer, lane] : lanes_) {
    done_ += lane->queue.size();
    lane->queue.clear();
    lane->room.notify_waiters();
  }
  lanes_.clear();
  turns_.clear();
  idle_.notify_all();
}

bool ChannelInputSender::try_queue(const void* viewer, Injection& op, std::shared_ptr<Lane>& lane) {
  auto& slot = lanes_[viewer];
  if (!slot) {
    slot = std::make_shared<Lane>();
    slot->viewer = viewer;
  }
  lane = slot;
  if (lane->queue.size() >= kInjectionQueueLimit) return false;
  lane->queue.push_back(std::move(op));
  if (!lane->in_turn) {
    lane->in_turn = true;
    turns_.push_back(lane);
  }
  ++queued_;
  if (!thread_.joinable()) thread_ = std::thread([this] { run_injections(); });
  return true;
}

runtime::Task<void> ChannelInputSender::inject(const void* viewer, Injection op) {
  for (;;) {
    std::shared_ptr<Lane> lane;
    {
      std::lock_guard l(qmu_);
      if (stopping_) co_return;
      if (try_queue(viewer, op, lane)) break;
    }
    wake_.notify_one();
    co_await lane->room.notified();
  }
  wake_.notify_one();
}

void ChannelInputSender::flush() {
  std::unique_lock l(qmu_);
  const auto target = queued_;
  idle_.wait(l, [&] { return done_ >= target || stopping_; });
}

void ChannelInputSender::run_injections() {
  std::unique_lock l(qmu_);
  for (;;) {
    wake_.wait(l, [&] { return stopping_ || !turns_.empty(); });
    if (stopping_) return;
    auto lane = std::move(turns_.front());
    turns_.pop_front();
    Injection op = std::move(lane->queue.front());
    lane->queue.pop_front();
    lane->room.notify_one();
    l.unlock();
    try {
      std::lock_guard sender_lock(mu);
      (void)with([&](Sender& s) {
        op(s);
        return base::ok();
      });
    } catch (const std::exception& e) {
      VLOG_ERROR(kLogTarget, "Input injection failed: {}", e.what());
    } catch (...) {
      VLOG_ERROR(kLogTarget, "Input injection failed");
    }
    op = nullptr;  // what it holds goes outside the queue's lock
    l.lock();
    if (!lane->queue.empty()) {
      turns_.push_back(std::move(lane));  // behind the viewers that queued meanwhile
    } else {
      lane->in_turn = false;
      if (auto it = lanes_.find(lane->viewer); it != lanes_.end() && it->second == lane) lanes_.erase(it);
    }
    ++done_;
    idle_.notify_all();
  }
}

namespace {

class OwnedSender final : public ChannelInputSender {
 public:
  explicit OwnedSender(Sender s) : sender_(std::move(s)) {}
  ~OwnedSender() override {
    // A helper that stopped reading must not hold the thread that drops the sender.
    sender_.interrupt();
    stop_injections();
  }
  base::Status with(const std::function<base::Status(Sender&)>& op) override { return op(sender_); }

 private:
  Sender sender_;
};

class SharedSender final : public ChannelInputSender {
 public:
  explicit SharedSender(std::shared_ptr<input_sender::SharedInputSender> s) : sender_(std::move(s)) {}
  ~SharedSender() override { stop_injections(); }
  base::Status with(const std::function<base::Status(Sender&)>& op) override {
    std::lock_guard l(sender_->mu);  // held for one operation; the connector never holds it across a connect
    return op(sender_->sender);
  }
  std::shared_ptr<input_sender::SharedInputSender> shared() const override { return sender_; }

 private:
  std::shared_ptr<input_sender::SharedInputSender> sender_;
};

bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

// The string member "type" of a JSON object text, when it is one.
std::optional<std::string> type_of(std::string_view text) {
  auto v = messages::parse_json_value(text);
  if (!v || !v->is_object()) return std::nullopt;
  const auto* t = v->find("type");
  if (t == nullptr || !t->is_string()) return std::nullopt;
  return t->as_string();
}

// A width or height as the request gives it: an unsigned JSON integer cut to 32 bits, else 0.
std::uint32_t side_of(const messages::Value& request, std::string_view key) {
  const auto* v = request.find(key);
  if (v == nullptr || !v->is_u64()) return 0;
  return static_cast<std::uint32_t>(v->as_u64());
}

template <class T>
std::string opt(const std::optional<T>& v) {
  return v ? fmt::format("Some({})", static_cast<std::int64_t>(*v)) : std::string("None");
}

std::shared_ptr<ChannelInputSender> take_sender(const SharedInputSlot& slot) {
  if (!slot) return nullptr;
  return std::dynamic_pointer_cast<ChannelInputSender>(read_input_sender(*slot));
}

base::Result<std::shared_ptr<pi::DisplaySettings>> default_display() {
  // Opened on first use and kept; a display that could not be opened is tried again next time.
  static std::mutex mu;
  static std::shared_ptr<pi::DisplaySettings> display;
  std::lock_guard l(mu);
  if (display) return display;
  auto d = pi::open_xrandr("");
  if (!d) return d.err();
  display = std::shared_ptr<pi::DisplaySettings>(std::move(*d));
  return display;
}

}  // namespace

std::shared_ptr<ChannelInputSender> make_channel_sender(Sender sender) {
  return std::make_shared<OwnedSender>(std::move(sender));
}

std::shared_ptr<ChannelInputSender> make_channel_sender(std::shared_ptr<input_sender::SharedInputSender> shared) {
  return std::make_shared<SharedSender>(std::move(shared));
}

void reset_input_channel_state() {
  FIRST_INPUT_MESSAGE = true;
  LAST_SCREEN_SIZE = PictureSize{};
  INPUT_WITHOUT_SENDER_COUNT = 0;
  MOUSE_EVENT_COUNT = 0;
  MOUSE_MOVE_FAILURE_COUNT = 0;
  input_sender::set_display_problem({});
}

InputChannelHandlers::InputChannelHandlers(InputChannelDeps deps) : deps_(std::move(deps)) {
  if (!deps_.system) deps_.system = [] { return input_sender::process_backends().system; };
  if (!deps_.display) deps_.display = default_display;
  if (!deps_.clipboard)
    deps_.clipboard = [](std::string, InputMessageContext) -> runtime::Task<bool> { co_return false; };
  if (!deps_.request_sas) deps_.request_sas = host_control::request_sas;
  if (!deps_.request_restart) deps_.request_restart = host_control::request_restart;
  system_ = std::make_shared<const SystemSource>(deps_.system);
}

bool InputChannelHandlers::take_turn(std::map<std::string, Instant>& turns, const std::string& viewer_id) {
  std::lock_guard l(turns_mu_);
  auto now = runtime::Clock::now();
  auto it = turns.find(viewer_id);
  if (it != turns.end() && now - it->second < kMachineRequestInterval) return false;
  turns[viewer_id] = now;
  return true;
}

void InputChannelHandlers::machine_request(const std::string& viewer_id, bool restart) {
  if (!restart) {
    VLOG_INFO(kLogTarget, "SAS request from viewer {}", viewer_id);
    deps_.request_sas();
    return;
  }
  if (!take_turn(restart_turns_, viewer_id)) {
    VLOG_WARN(kLogTarget, "Restart request from viewer {} ignored: one per 10 s", viewer_id);
    return;
  }
  VLOG_INFO(kLogTarget, "Restart request from viewer {}", viewer_id);
  deps_.request_restart();
}

bool InputChannelHandlers::handle_machine_request(const std::string& viewer_id, std::string_view text) {
  if (!contains(text, "\"sas\"") && !contains(text, "\"restart\"")) return false;
  auto t = type_of(text);
  if (!t || (*t != "sas" && *t != "restart")) return false;
  machine_request(viewer_id, *t == "restart");
  return true;
}

std::string InputChannelHandlers::display_modes_reply(const std::vector<gamestream_host::DisplayMode>& modes,
                                                      const std::optional<pi::DisplayMode>& current) {
  auto mode = [](std::uint32_t w, std::uint32_t h, std::uint32_t r) {
    return fmt::format("{{\"height\":{},\"refresh\":{},\"width\":{}}}", h, r, w);
  };
  std::string out = "{\"current\":";
  out += current ? mode(current->width, current->height, current->refresh) : std::string("null");
  out += ",\"modes\":[";
  for (std::size_t i = 0; i < modes.size(); ++i) {
    if (i) out += ',';
    out += mode(modes[i].width, modes[i].height, modes[i].refresh);
  }
  out += "],\"type\":\"display_modes\"}";
  return out;
}

std::string InputChannelHandlers::display_change_reply(std::uint32_t width, std::uint32_t height, bool ok) {
  return fmt::format("{{\"height\":{},\"ok\":{},\"type\":\"display_change_result\",\"width\":{}}}", height,
                     ok ? "true" : "false", width);
}

namespace {

struct ModeList {
  std::vector<gamestream_host::DisplayMode> modes;
  std::optional<pi::DisplayMode> current;
};

void reply(const InputMessageContext& ctx, const std::string& text) {
  auto ch = ctx.channel.lock();
  if (!ch) return;  // the viewer is gone: nothing to answer
  (void)ch->send_text(text);
}

}  // namespace

runtime::Task<void> InputChannelHandlers::list_display_modes(InputMessageContext ctx) {
  auto provider = deps_.display;
  auto job = [provider]() -> ModeList {
    auto d = provider();
    if (!d || !*d) return {};
    return {gamestream_host::list_display_modes(**d), (*d)->current()};
  };
  ModeList list;
  try {
    auto pending = runtime::spawn_blocking(std::move(job));
    list = co_await std::move(pending);
  } catch (...) {
    list = {};  // the job did not complete: an empty answer
  }
  std::string text = display_modes_reply(list.modes, list.current);
  reply(ctx, text);
}

runtime::Task<void> InputChannelHandlers::set_display_resolution(InputMessageContext ctx, std::uint32_t width,
                                                                 std::uint32_t height) {
  VLOG_INFO(kLogTarget, "Set display resolution request from viewer {}: {}x{}", ctx.viewer_id, width, height);
  std::optional<std::string> reason;
  if (!take_turn(display_turns_, ctx.viewer_id)) {
    reason = "one change per 10 s per viewer";
  } else {
    auto provider = deps_.display;
    auto job = [provider, width, height]() -> base::Status {
      auto d = provider();
      if (!d) return d.err();
      return gamestream_host::set_display_resolution(**d, width, height);
    };
    try {
      auto pending = runtime::spawn_blocking(std::move(job));
      base::Status st = co_await std::move(pending);
      if (!st) reason = st.error();
    } catch (const std::exception& e) {
      reason = fmt::format("join error: {}", e.what());
    } catch (...) {
      reason = std::string("join error: the job failed");
    }
  }
  if (reason) {
    VLOG_WARN(kLogTarget, "Display resolution change failed: {}", *reason);
  } else {
    VLOG_INFO(kLogTarget, "Display resolution changed to {}x{}", width, height);
  }
  std::string text = display_change_reply(width, height, !reason);
  reply(ctx, text);
}

runtime::Task<void> InputChannelHandlers::handle_input_message(InputMessageContext ctx,
                                                               rtc::DataChannelMessage message) {
  try {
    if (ctx.last_activity) ctx.last_activity->stamp(runtime::Clock::now());
    std::string text(message.text());
    if (!base::valid_utf8(text)) {
      VLOG_WARN(kLogTarget, "Received non-UTF8 data channel message");
      co_return;
    }
    if (contains(text, "\"keepalive\"")) co_return;

    if (contains(text, "\"list_display_modes\"") || contains(text, "\"set_display_resolution\"")) {
      auto v = messages::parse_json_value(text);
      if (v && v->is_object()) {
        const auto* t = v->find("type");
        if (t != nullptr && t->is_string() && t->as_string() == "list_display_modes") {
          VLOG_INFO(kLogTarget, "Display mode list request from viewer {}", ctx.viewer_id);
          auto pending = list_display_modes(ctx);
          co_await std::move(pending);
          co_return;
        }
        if (t != nullptr && t->is_string() && t->as_string() == "set_display_resolution") {
          std::uint32_t w = side_of(*v, "width");
          std::uint32_t h = side_of(*v, "height");
          auto pending = set_display_resolution(ctx, w, h);
          co_await std::move(pending);
          co_return;
        }
      }
    }

    // Arguments are built before the await (a GCC 12 trap with temporaries inside co_await).
    auto clip = deps_.clipboard(text, ctx);
    bool clipboard = co_await std::move(clip);
    if (clipboard) co_return;

    if (handle_machine_request(ctx.viewer_id, text)) co_return;

    if (FIRST_INPUT_MESSAGE.exchange(false)) {
      VLOG_INFO(kLogTarget, "First input message received ({} bytes)", text.size());
    }
    auto event = decode_input_event(text);
    if (!event) {
      VLOG_WARN(kLogTarget, "Failed to parse input event: {} - raw: {} bytes", event.error().display(), text.size());
      co_return;
    }
    auto sender = take_sender(ctx.input_sender);
    if (!sender) {
      auto n = INPUT_WITHOUT_SENDER_COUNT.fetch_add(1);
      if (n % 100 == 0) VLOG_WARN(kLogTarget, "Input sender not available yet (event #{})", n);
      co_return;
    }
    input_sender::tell_display_problem();
    auto pending = sender->inject(ctx.last_activity.get(), [system = system_, event = std::move(*event)](Sender& s) {
      handle_event(*system, s, event);
    });
    co_await std::move(pending);
  } catch (const std::exception& e) {
    VLOG_ERROR(kLogTarget, "Input message handling failed: {}", e.what());
  } catch (...) {
    VLOG_ERROR(kLogTarget, "Input message handling failed");
  }
}

void InputChannelHandlers::handle_event(const SystemSource& system_of, Sender& s, const InputEvent& event) {
  const base::Overloaded arms{
      [&](const in::Mouse& m) {
        auto n = MOUSE_EVENT_COUNT.fetch_add(1);
        if (m.action != "move" || n % 60 == 0) {
          VLOG_INFO(kLogTarget, "Mouse event #{}: action={}, x={}, y={}, screen={}x{}", n, m.action, opt(m.x), opt(m.y),
                    opt(m.screen_width), opt(m.screen_height));
        }
        auto last = LAST_SCREEN_SIZE.load();
        if (m.screen_width && m.screen_height && *m.screen_width > 0 && *m.screen_height > 0 &&
            PictureSize{*m.screen_width, *m.screen_height} != last) {
          last = {*m.screen_width, *m.screen_height};
          LAST_SCREEN_SIZE = last;
          VLOG_INFO(kLogTarget, "Screen size changed: {}x{}", last.width, last.height);
          (void)s.send_screen_size(last.width, last.height);
        }
        if (m.action == "move") {
          if (!m.x || !m.y) return;
          // The picture size this channel remembers comes first; the realtime channel has none.
          const auto w = pi::picture_side(last.width, m.screen_width, pi::kDefaultScreenWidth);
          const auto h = pi::picture_side(last.height, m.screen_height, pi::kDefaultScreenHeight);
          if (auto st = s.send_mouse_move_absolute(pi::absolute_of_pixel(*m.x, w), pi::absolute_of_pixel(*m.y, h));
              !st) {
            if (MOUSE_MOVE_FAILURE_COUNT.fetch_add(1) % 60 == 0)
              VLOG_WARN(kLogTarget, "Failed to send mouse move: {}", st.error());
          }
        } else if (m.action == "move_relative") {
          if (!m.x || !m.y) return;
          auto system = system_of();
          auto pos = system ? gamestream_host::move_mouse_relative(*system, *m.x, *m.y)
                            : base::Result<gamestream_host::NormalisedPoint>(base::Err("no display"));
          if (!pos) {
            VLOG_WARN(kLogTarget, "Failed to resolve relative mouse move: {}", pos.error());
            return;
          }
          if (auto st =
                  s.send_mouse_move_absolute(static_cast<std::int32_t>(pos->x), static_cast<std::int32_t>(pos->y));
              !st)
            VLOG_WARN(kLogTarget, "Failed to send relative mouse move: {}", st.error());
        } else if (m.action == "down" || m.action == "up") {
          bool down = m.action == "down";
          VLOG_INFO(kLogTarget, "Mouse {}: button={}", m.action, opt(m.button));
          if (auto st = s.send_mouse_button(m.button.value_or(0), down); !st)
            VLOG_ERROR(kLogTarget, "Failed to send mouse {}: {}", m.action, st.error());
        }
      },
      [&](const in::Scroll& sc) {
        VLOG_DEBUG(kLogTarget, "Scroll event: dx={}, dy={}", sc.delta_x, sc.delta_y);
        if (auto st = s.send_scroll(sc.delta_x, sc.delta_y); !st)
          VLOG_WARN(kLogTarget, "Failed to send scroll: {}", st.error());
      },
      [&](const in::Key& k) {
        const std::uint32_t effective = pi::korean_code_of_vk(k.vk_code).value_or(k.scan_code);
        // The key itself is never logged: only that a key event came.
        VLOG_DEBUG(kLogTarget, "Key event: pressed={}", k.pressed);
        if (auto st = s.send_key(effective, k.pressed); !st)
          VLOG_ERROR(kLogTarget, "Failed to send key event: {}", st.error());
      },
      [&](const in::Text& t) {
        VLOG_DEBUG(kLogTarget, "Text input event: {} bytes", t.text.size());
        if (auto st = s.send_text(t.text); !st) VLOG_ERROR(kLogTarget, "Failed to send text input: {}", st.error());
      },
      [&](const in::Lock& l) {
        auto states = static_cast<std::uint32_t>(l.states), mask = static_cast<std::uint32_t>(l.mask);
        VLOG_INFO(kLogTarget, "Lock key state from viewer: states={:#04x}, mask={:#04x}", states, mask);
        if (auto st = s.sync_lock_keys(states, mask); !st)
          VLOG_WARN(kLogTarget, "Failed to sync lock keys: {}", st.error());
      },
      [&](const in::Quality& q) {
        if (q.width && q.height && *q.width > 0 && *q.height > 0) {
          if (auto st = s.send_screen_size(*q.width, *q.height); !st)
            VLOG_WARN(kLogTarget, "Failed to send screen size: {}", st.error());
        }
        if (q.height) {
          if (auto st = s.request_output_height(*q.height > 0 ? *q.height : 0); !st)
            VLOG_WARN(kLogTarget, "Failed to send output height: {}", st.error());
        }
        if (q.bitrate && q.fps && *q.bitrate > 0 && *q.fps > 0) {
          VLOG_INFO(kLogTarget, "Quality settings received: {}kbps, {}fps", *q.bitrate, *q.fps);
          if (auto st = s.send_quality(*q.bitrate, *q.fps); !st)
            VLOG_WARN(kLogTarget, "Failed to send quality settings: {}", st.error());
        }
      },
      [&](const in::Gamepad& g) {
        if (g.event_type == "button") {
          if (!g.button || !g.pressed) return;
          if (auto st = s.send_gamepad_button(g.gamepad_id, *g.button, *g.pressed); !st)
            VLOG_WARN(kLogTarget, "Failed to send gamepad button: {}", st.error());
        } else if (g.event_type == "axis") {
          if (!g.axis || !g.value) return;
          if (auto st = s.send_gamepad_axis(g.gamepad_id, *g.axis, *g.value); !st)
            VLOG_WARN(kLogTarget, "Failed to send gamepad axis: {}", st.error());
        } else if (g.event_type == "connected") {
          VLOG_INFO(kLogTarget, "Gamepad {} connected", g.gamepad_id);
          if (auto st = s.connect_gamepad(g.gamepad_id); !st)
            VLOG_WARN(kLogTarget, "Failed to send gamepad connect: {}", st.error());
        } else if (g.event_type == "disconnected") {
          VLOG_INFO(kLogTarget, "Gamepad {} disconnected", g.gamepad_id);
          if (auto st = s.disconnect_gamepad(g.gamepad_id); !st)
            VLOG_WARN(kLogTarget, "Failed to send gamepad disconnect: {}", st.error());
        } else {
          VLOG_WARN(kLogTarget, "Unknown gamepad event type: {}", g.event_type);
        }
      }};
  std::visit(arms, event);
}

runtime::Task<void> InputChannelHandlers::handle_realtime_input_message(SharedInputSlot slot,
                                                                        SharedLastActivity last_activity,
                                                                        rtc::DataChannelMessage message) {
  try {
    if (last_activity) last_activity->stamp(runtime::Clock::now());
    std::string_view text = message.text();
    if (!base::valid_utf8(text)) co_return;
    auto event = decode_input_event(text);
    if (!event) co_return;
    auto sender = take_sender(slot);
    if (!sender) co_return;
    input_sender::tell_display_problem();
    auto pending = sender->inject(last_activity.get(), [system = system_, event = std::move(*event)](Sender& s) {
      handle_realtime_event(*system, s, event);
    });
    co_await std::move(pending);
  } catch (const std::exception& e) {
    // Events come at the display's rate: the first failure and every 60th after it.
    if (realtime_failures_.fetch_add(1) % 60 == 0)
      VLOG_ERROR(kLogTarget, "Realtime input handling failed: {}", e.what());
  } catch (...) {
    if (realtime_failures_.fetch_add(1) % 60 == 0) VLOG_ERROR(kLogTarget, "Realtime input handling failed");
  }
  co_return;
}

void InputChannelHandlers::handle_realtime_event(const SystemSource& system_of, Sender& s, const InputEvent& event) {
  if (const auto* m = std::get_if<in::Mouse>(&event); m && m->x && m->y && m->action == "move") {
    // Only the picture size this message gives; the remembered one is the reliable channel's.
    const auto w = pi::picture_side(0, m->screen_width, pi::kDefaultScreenWidth);
    const auto h = pi::picture_side(0, m->screen_height, pi::kDefaultScreenHeight);
    (void)s.send_mouse_move_absolute(pi::absolute_of_pixel(*m->x, w), pi::absolute_of_pixel(*m->y, h));
  } else if (m && m->x && m->y && m->action == "move_relative") {
    auto system = system_of();
    if (!system) return;
    auto pos = gamestream_host::move_mouse_relative(*system, *m->x, *m->y);
    if (pos) (void)s.send_mouse_move_absolute(static_cast<std::int32_t>(pos->x), static_cast<std::int32_t>(pos->y));
  } else if (const auto* g = std::get_if<in::Gamepad>(&event); g && g->event_type == "axis" && g->axis && g->value) {
    (void)s.send_gamepad_axis(g->gamepad_id, *g->axis, *g->value);
  } else {
    VLOG_WARN(kLogTarget, "Non-realtime event received on input-realtime");
  }
}

}  // namespace input_channels
