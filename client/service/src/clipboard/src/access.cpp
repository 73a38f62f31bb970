#include "clipboard/access.h"

#include <algorithm>
#include <mutex>

#include "base/utf8.h"
#include "clipboard/fingerprint.h"

namespace clipboard {
namespace {

std::mutex g_mu;
std::shared_ptr<platform::clipboard::Clipboard> g_clipboard;

// The clipboard holds images as DIBs; what an X owner offers is PNG, so its pixels are taken
// through the same DIB the host would put there.
std::optional<Bytes> dib_of_png(const Bytes& png) {
  auto image = decode_png(png);
  if (!image) return std::nullopt;
  return build_dib(*image);
}

}  // namespace

void install_clipboard(std::shared_ptr<platform::clipboard::Clipboard> clipboard) {
  std::lock_guard l(g_mu);
  g_clipboard = std::move(clipboard);
}

std::shared_ptr<platform::clipboard::Clipboard> installed_clipboard() {
  std::lock_guard l(g_mu);
  return g_clipboard;
}

std::uint32_t sequence_number() {
  auto c = installed_clipboard();
  return c ? c->sequence_number() : 0;
}

std::string clean_clipboard_text(std::string_view raw) { return base::lossy_utf8(raw.substr(0, raw.find('\0'))); }

std::optional<Bytes> read_image_png() {
  auto c = installed_clipboard();
  if (!c) return std::nullopt;
  auto png = c->read_png();
  if (!png) return std::nullopt;
  auto dib = dib_of_png(*png);
  if (!dib) return std::nullopt;
  return dib_to_png(*dib);
}

std::optional<ClipboardContent> read_clipboard() {
  auto c = installed_clipboard();
  if (!c) return std::nullopt;
  if (auto raw = c->read_text()) {
    auto text = clean_clipboard_text(*raw);
    if (!text.empty()) return ClipboardContent::of_text(std::move(text));
  }
  auto png = read_image_png();
  if (!png) return std::nullopt;
  return ClipboardContent::of_image(std::move(*png));
}

std::uint64_t image_pixel_cap() {
  auto c = installed_clipboard();
  const auto screen = c ? c->screen_size() : std::nullopt;
  if (!screen) return kMaxPixels;
  const std::uint64_t pixels = std::uint64_t{screen->first} * screen->second;
  return std::clamp(pixels, kMinPixelCap, kMaxPixels);
}

bool write_clipboard_text(const std::string& text) {
  auto c = installed_clipboard();
  return c && c->write_text(text);
}

std::pair<bool, std::optional<Bytes>> write_clipboard_image(const Bytes& png) {
  auto c = installed_clipboard();
  if (!c) return {false, std::nullopt};
  auto image = decode_png(png);
  if (!image || image->width == 0 || image->height == 0) return {false, std::nullopt};
  const Bytes dib = build_dib(*image);
  // The selection offers the DIB as the PNG any reader of it would make.
  auto offered = dib_to_png(dib);
  if (!offered) return {false, std::nullopt};
  // Believed held before the selection shows it: the poller may read it while the read-back
  // below (slow for a large picture) still runs, and would take it for the host's own.
  const std::uint64_t before = LAST_FINGERPRINT.exchange(fingerprint_image(*offered), std::memory_order_relaxed);
  if (!c->write_png(std::move(*offered))) {
    LAST_FINGERPRINT.store(before, std::memory_order_relaxed);
    return {false, std::nullopt};
  }
  return {true, read_image_png()};
}

}  // namespace clipboard
