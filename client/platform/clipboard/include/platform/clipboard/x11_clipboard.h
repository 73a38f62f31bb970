#pragma once
// The CLIPBOARD selection of an X display. A dedicated thread with its own connection owns the
// selection and serves it (UTF8_STRING and text/plain;charset=utf-8 for text, image/png for
// images, INCR for data larger than one request) and counts XFixes owner-change events as the
// sequence number. Reads run on the caller's thread over a second connection.

#include <chrono>
#include <memory>
#include <string>

#include "base/result.h"
#include "platform/clipboard/clipboard.h"

namespace platform::clipboard {

struct X11ClipboardOptions {
  // Longest wait for the owner's next answer (the first reply, or the next INCR chunk).
  std::chrono::milliseconds reply_timeout{1000};
  // A read larger than this is dropped.
  std::size_t max_read_bytes = 256u << 20;
  // Largest chunk of one property write; 0 = what the server's request size allows. Data above
  // it goes by INCR.
  std::size_t incr_chunk = 0;
};

class X11Clipboard final : public Clipboard {
 public:
  // Opens two connections to `display` (empty: $DISPLAY) and starts the owner thread. Fails when
  // the display cannot be opened or lacks XFixes.
  static base::Result<std::unique_ptr<X11Clipboard>> open(const std::string& display, X11ClipboardOptions options = {});
  ~X11Clipboard() override;

  std::uint32_t sequence_number() override;
  std::optional<std::string> read_text() override;
  std::optional<Bytes> read_png() override;
  bool write_text(std::string text) override;
  bool write_png(Bytes png) override;
  // The root window's size, asked of the server (it follows mode changes).
  std::optional<std::pair<std::uint32_t, std::uint32_t>> screen_size() override;

  struct Impl;

 private:
  explicit X11Clipboard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::clipboard
