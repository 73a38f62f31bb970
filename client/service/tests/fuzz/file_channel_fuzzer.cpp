// Viewer messages on a file channel: each input is a few messages (split at "\n--\n"), the first
// byte of each saying text (even) or binary (odd). No console user is signed in, so every file
// operation is refused and the parsing and dispatch are what runs.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "file_transfer/file_transfer.h"
#include "parts.h"
#include "runtime/runtime.h"

namespace {

runtime::Runtime& rt() {
  static auto* r = new runtime::Runtime(runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  return *r;
}

class SinkChannel final : public file_transfer::FileChannel {
 public:
  bool is_open() const override { return true; }
  base::Status send_text(std::string_view) override { return base::ok(); }
  base::Status send_binary(std::span<const std::uint8_t>) override { return base::ok(); }
  std::uint64_t buffered_amount() const override { return 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto files = std::make_shared<file_transfer::ConsoleFiles>([] { return std::optional<uid_t>(); });
  file_transfer::FileTransferContext ctx;
  ctx.viewer_id = "V1";
  ctx.channel_tag = 1;
  ctx.uploads = std::make_shared<runtime::AsyncMutex<std::map<std::string, file_transfer::UploadRecord>>>();
  ctx.downloads =
      std::make_shared<runtime::AsyncMutex<std::map<std::string, std::shared_ptr<file_transfer::DownloadRecord>>>>();
  ctx.files = files;
  auto channel = std::make_shared<SinkChannel>();

  fuzz::for_each_part(std::string_view(reinterpret_cast<const char*>(data), size), 8, [&](std::string_view part, int) {
    if (part.empty()) return;
    rtc::DataChannelMessage m;
    m.is_string = (static_cast<unsigned char>(part[0]) & 1) == 0;
    m.data.assign(part.begin() + 1, part.end());
    auto t = file_transfer::process_file_channel_message(ctx, channel, std::move(m));
    rt().block_on(std::move(t));
  });
  return 0;
}
