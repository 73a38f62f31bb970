#pragma once
// The host's clipboard as the clipboard subsystem sees it: a sequence number that moves on every
// change of owner, a text and a PNG image to read, and a text or an image to put. Every call may
// block for a short while (a foreign owner answers over the display connection).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::clipboard {

using Bytes = std::vector<std::uint8_t>;

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Counts changes of the clipboard's owner since it was opened; wraps at 2^32.
  virtual std::uint32_t sequence_number() = 0;
  // The owner's text as UTF-8 bytes (not checked); none when no text is offered or the owner
  // does not answer in time.
  virtual std::optional<std::string> read_text() = 0;
  // The owner's image/png bytes, as they come.
  virtual std::optional<Bytes> read_png() = 0;
  // Takes the clipboard with this one content; true once the host owns it.
  virtual bool write_text(std::string text) = 0;
  virtual bool write_png(Bytes png) = 0;
  // Width and height of the screen the clipboard's display shows now (what the host streams
  // from it at most); none when unknown.
  virtual std::optional<std::pair<std::uint32_t, std::uint32_t>> screen_size() { return std::nullopt; }
};

}  // namespace platform::clipboard
