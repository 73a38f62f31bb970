#include <algorithm>

#include "base/clock.h"
#include "base/uuid.h"
#include "clipboard/access.h"
#include "clipboard/fingerprint.h"
#include "clipboard/image_gate.h"
#include "logging/log.h"
#include "messages/json.h"
#include "runtime/blocking.h"
#include "clipboard_channel/clipboard.h"

namespace clipboard_channel {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// A "format" key (not escaped) whose value is the string "image_chunk".
bool looks_like_chunk(std::string_view s) {
  constexpr std::string_view key = "\"format\"";
  constexpr std::string_view value = "\"image_chunk\"";
  for (std::size_t at = s.find(key); at != std::string_view::npos; at = s.find(key, at + 1)) {
    if (at > 0 && s[at - 1] == '\\') continue;
    std::size_t i = at + key.size();
    while (i < s.size() && is_ws(s[i])) ++i;
    if (i >= s.size() || s[i] != ':') continue;
    ++i;
    while (i < s.size() && is_ws(s[i])) ++i;
    if (s.substr(i, value.size()) == value) return true;
  }
  return false;
}

const std::string* string_member(const messages::Value& v, std::string_view key) {
  const auto* m = v.find(key);
  return m && m->is_string() ? &m->as_string() : nullptr;
}

runtime::Task<void> relay_png(ClipboardBytes png, std::string viewer_id, ClipboardSyncHandle relay) {
  auto applied = co_await apply_clipboard_png(std::move(png), viewer_id);
  if (!applied) co_return;
  ClipboardRelayItem item{ClipboardRelayItem::Kind::Png, std::string(applied->begin(), applied->end())};
  relay_clipboard_content(relay, std::move(item), viewer_id);
}

runtime::Task<void> handle_chunk(messages::Value v, std::string viewer_id, SharedClipboardAssemblies store,
                                 ClipboardSyncHandle relay) {
  data_channels::ClipboardImageChunks::Outcome outcome;
  {
    auto chunks = co_await store->entries.lock();
    outcome = chunks->add(v, clipboard_assembly_time(base::Clock::steady_now()));
  }
  if (outcome.error) {
    VLOG_WARN(kLogTarget, "Dropping malformed clipboard image chunk from {}: {}", viewer_id, *outcome.error);
    co_return;
  }
  if (outcome.png) {
    auto task = relay_png(std::move(*outcome.png), viewer_id, relay);
    co_await std::move(task);
  }
}

runtime::Task<void> handle_text(std::string text, std::string viewer_id, ClipboardSyncHandle relay) {
  // Believed held before the selection shows it, as an image is.
  clipboard::LAST_FINGERPRINT.store(clipboard::fingerprint_text(text), std::memory_order_relaxed);
  try {
    auto job = runtime::spawn_blocking([copy = text] { return clipboard::write_clipboard_text(copy); });
    (void)co_await std::move(job);
  } catch (...) {
    // A failed job counts like a refused write: the text is relayed all the same.
  }
  ClipboardRelayItem item{ClipboardRelayItem::Kind::Text, build_clipboard_text_frame(text)};
  relay_clipboard_content(relay, std::move(item), viewer_id);
}

}  // namespace

runtime::Task<std::optional<ClipboardBytes>> apply_clipboard_png(ClipboardBytes png, std::string viewer_id) {
  if (png.empty() || png.size() > kClipboardPngLimit) {
    VLOG_WARN(kLogTarget, "Dropping decoded clipboard PNG from {} ({} bytes)", viewer_id, png.size());
    co_return std::nullopt;
  }
  static constexpr std::uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  auto be32 = [&](std::size_t at) {
    return (static_cast<std::uint32_t>(png[at]) << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3];
  };
  bool ok = png.size() >= 26 && std::equal(kSignature, kSignature + 8, png.begin()) && be32(8) == 13 &&
            png[12] == 'I' && png[13] == 'H' && png[14] == 'D' && png[15] == 'R';
  if (ok) {
    const std::uint64_t w = be32(16), h = be32(20);
    ok = clipboard::within_image_limits(w, h) && png[24] <= 8;
    if (ok) {
      // No larger than the screen the host streams (the display is asked off the run time): each
      // pixel costs its decode, DIB and read-back many times over.
      std::uint64_t cap = clipboard::kMinPixelCap;
      try {
        auto asking = runtime::spawn_blocking([] { return clipboard::image_pixel_cap(); });
        cap = co_await std::move(asking);
      } catch (...) {
      }
      ok = w * h <= cap;
    }
  }
  if (!ok) {
    VLOG_WARN(kLogTarget, "Dropping invalid or over-dimensioned clipboard PNG from {} ({} bytes)", viewer_id,
              png.size());
    co_return std::nullopt;
  }
  // One decode at a time on the host, within the viewer's and the host's budgets: messages of the
  // companion channels are handled side by side, and every viewer has its own.
  auto entering = clipboard::image_gate().enter(viewer_id, clipboard::png_declared_bytes(png).value_or(0));
  auto turn = co_await std::move(entering);
  if (!turn) {
    VLOG_WARN(kLogTarget, "Refused clipboard image from {}: {}; image {}", viewer_id, turn.error(),
              clipboard::image_excerpt(png));
    co_return std::nullopt;
  }
  std::pair<bool, std::optional<ClipboardBytes>> result{false, std::nullopt};
  try {
    auto job = runtime::spawn_blocking([copy = png] { return clipboard::write_clipboard_image(copy); });
    result = co_await std::move(job);
  } catch (...) {
    result = {false, std::nullopt};
  }
  if (!result.first) {
    VLOG_WARN(kLogTarget, "Failed to apply clipboard PNG from {}; not relaying it", viewer_id);
    co_return std::nullopt;
  }
  const auto& read_back = result.second ? *result.second : png;
  clipboard::LAST_FINGERPRINT.store(clipboard::fingerprint_image(read_back), std::memory_order_relaxed);
  co_return png;
}

void relay_clipboard_content(const ClipboardSyncHandle& relay, ClipboardRelayItem item, const std::string& viewer_id) {
  if (relay && relay->receiver_count() > 0) {
    relay->publish(std::make_shared<const ClipboardRelayItem>(std::move(item)));
    return;
  }
  VLOG_WARN(kLogTarget, "Dropping clipboard {} relay from {} ({} bytes): relay worker stopped",
            item.kind == ClipboardRelayItem::Kind::Text ? "text" : "PNG", viewer_id, item.bytes.size());
}

runtime::Task<bool> handle_clipboard_message(std::string text, std::string viewer_id, SharedClipboardAssemblies store,
                                             ClipboardSyncHandle relay) {
  const bool mentions_clipboard = text.find("\"clipboard\"") != std::string::npos;
  const bool chunk = looks_like_chunk(text);
  if (chunk && text.size() > kClipboardFrameBudget) {
    VLOG_WARN(kLogTarget, "Dropping oversized clipboard chunk from {} ({} bytes)", viewer_id, text.size());
    co_return true;
  }
  if (!chunk && !mentions_clipboard) co_return false;
  if (!chunk && text.size() > kClipboardMessageLimit) {
    VLOG_WARN(kLogTarget, "Dropping oversized clipboard message from {} ({} bytes)", viewer_id, text.size());
    co_return true;
  }
  auto parsed = messages::parse_json_value(text);
  if (!parsed) co_return true;
  messages::Value v = std::move(*parsed);
  if (!v.is_object() || v.as_object().empty()) co_return false;
  const auto* format_member = string_member(v, "format");
  const std::string format = format_member ? *format_member : "text";
  if (format == "image_chunk") {
    if (text.size() > kClipboardFrameBudget) {
      VLOG_WARN(kLogTarget, "Dropping oversized clipboard chunk from {} ({} bytes)", viewer_id, text.size());
      co_return true;
    }
    if (!store) co_return true;
    auto task = handle_chunk(std::move(v), viewer_id, store, relay);
    co_await std::move(task);
    co_return true;
  }
  const auto* type = string_member(v, "type");
  if (!type || *type != "clipboard") co_return false;
  if (format == "text") {
    if (const auto* t = string_member(v, "text")) {
      auto task = handle_text(*t, viewer_id, relay);
      co_await std::move(task);
    }
  } else if (format == "image") {
    if (const auto* data = string_member(v, "data")) {
      if (auto png = decode_base64_strict(*data)) {
        auto task = relay_png(std::move(*png), viewer_id, relay);
        co_await std::move(task);
      }
    }
  }
  co_return true;
}

}  // namespace clipboard_channel
