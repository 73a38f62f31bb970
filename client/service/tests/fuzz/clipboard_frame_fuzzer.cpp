// Viewer clipboard frames: each input is a few frames (split at "\n--\n") taken in turn from one
// viewer, as its main channel and its companion deliver them. The host clipboard is a fake one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "clipboard/access.h"
#include "clipboard/image.h"
#include "clipboard/image_gate.h"
#include "platform/clipboard/fake_clipboard.h"
#include "runtime/runtime.h"
#include "runtime/watch.h"
#include "clipboard_channel/clipboard.h"
#include "parts.h"

namespace {

runtime::Runtime& rt() {
  static auto* r = new runtime::Runtime(runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  clipboard::install_clipboard(std::make_shared<platform::clipboard::FakeClipboard>());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Each input is a viewer of its own for the rate of images: the decode stays within reach.
  clipboard::image_gate().forget_arrivals();
  auto store = std::make_shared<streaming::ClipboardAssemblies>();
  auto held = runtime::watch::channel<clipboard_channel::SharedClipboardRelayItem>(nullptr);
  auto relay = std::make_shared<clipboard_channel::ClipboardRelaySender>(std::move(held.first));
  fuzz::for_each_part(
      std::string_view(reinterpret_cast<const char*>(data), size), 8, [&](std::string_view part, int i) {
        if (i % 2 == 0) {
          // The main channel hands on only text that is UTF-8, as its own check leaves it.
          auto t = clipboard_channel::handle_clipboard_message(base::lossy_utf8(part), "V1", store, relay);
          (void)rt().block_on(std::move(t));
        } else {
          rtc::DataChannelMessage m;
          m.is_string = true;
          m.data.assign(part.begin(), part.end());  // the companion checks the bytes itself
          auto t = clipboard_channel::on_companion_channel_message("V1", store, relay, std::move(m));
          rt().block_on(std::move(t));
        }
      });
  // The decoders the frames end in take any bytes themselves.
  std::span<const std::uint8_t> bytes(data, size);
  (void)clipboard::decode_png(bytes);
  (void)clipboard::decode_bmp(bytes);
  if (auto b = clipboard_channel::decode_base64_strict(std::string_view(reinterpret_cast<const char*>(data), size))) {
    if (clipboard_channel::encode_base64(*b) != std::string_view(reinterpret_cast<const char*>(data), size))
      std::abort();
  }
  return 0;
}
