#pragma once
// Reading and writing the host clipboard: text, or an image that travels as PNG and is held by
// the clipboard in its DIB form. Every call blocks (run it on the blocking pool) and reports
// failure only as nothing or false. The clipboard is the process-wide installed one.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "clipboard/image.h"
#include "platform/clipboard/clipboard.h"

namespace clipboard {

struct ClipboardContent {
  enum class Kind { Text, Image };
  Kind kind = Kind::Text;
  std::string text;  // Kind::Text
  Bytes png;         // Kind::Image
  static ClipboardContent of_text(std::string t) { return {Kind::Text, std::move(t), {}}; }
  static ClipboardContent of_image(Bytes p) { return {Kind::Image, {}, std::move(p)}; }
  bool operator==(const ClipboardContent&) const = default;
};

// The session's clipboard; none installed means every read is empty and every write fails.
void install_clipboard(std::shared_ptr<platform::clipboard::Clipboard> clipboard);
std::shared_ptr<platform::clipboard::Clipboard> installed_clipboard();

// The change counter (0 without a clipboard).
std::uint32_t sequence_number();
// Text wins over an image; an empty text counts as none.
std::optional<ClipboardContent> read_clipboard();
// The clipboard's image in its DIB form, converted to PNG.
std::optional<Bytes> read_image_png();
bool write_clipboard_text(const std::string& text);
// (written, the image read back as read_image_png gives it).
std::pair<bool, std::optional<Bytes>> write_clipboard_image(const Bytes& png);

// The pixels (width × height) an image a viewer sends may have: as many as the screen the
// installed clipboard's display shows, or a Full HD picture's when the screen is smaller (a
// viewer's own screenshot), never more than kMaxPixels; kMaxPixels when the screen is unknown.
// Asks the display: run it on the blocking pool.
std::uint64_t image_pixel_cap();

// Clipboard text as received: up to the first NUL, invalid UTF-8 replaced by U+FFFD.
std::string clean_clipboard_text(std::string_view raw);

}  // namespace clipboard
