#pragma once
// A fake file channel and a runner for the file-channel handlers, with the console user chosen
// by the test: root itself for the protocol's logic, "nobody" (uid 65534) where rights matter.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "file_transfer/file_transfer.h"
#include "messages/json.h"
#include "runtime/runtime.h"
#include "test_support/eventually.h"

namespace file_transfer::testing {

class FakeChannel final : public FileChannel {
 public:
  bool is_open() const override { return open.load(); }
  base::Status send_text(std::string_view text) override {
    if (!open) return base::Err("channel not open");
    std::lock_guard l(mu);
    texts.emplace_back(text);
    return base::ok();
  }
  base::Status send_binary(std::span<const std::uint8_t> data) override {
    if (!open) return base::Err("channel not open");
    std::lock_guard l(mu);
    binaries.emplace_back(data.begin(), data.end());
    return base::ok();
  }
  std::uint64_t buffered_amount() const override { return buffered.load(); }

  std::vector<std::string> text_copy() {
    std::lock_guard l(mu);
    return texts;
  }
  std::size_t binary_count() {
    std::lock_guard l(mu);
    return binaries.size();
  }
  std::vector<std::vector<std::uint8_t>> binary_copy() {
    std::lock_guard l(mu);
    return binaries;
  }
  bool has_text(const std::string& t) {
    auto all = text_copy();
    return std::find(all.begin(), all.end(), t) != all.end();
  }

  std::atomic<bool> open{true};
  std::atomic<std::uint64_t> buffered{0};
  std::mutex mu;
  std::vector<std::string> texts;
  std::vector<std::vector<std::uint8_t>> binaries;
};

inline rtc::DataChannelMessage text_msg(const std::string& s) {
  rtc::DataChannelMessage m;
  m.is_string = true;
  m.data.assign(s.begin(), s.end());
  return m;
}
inline rtc::DataChannelMessage bin_msg(std::vector<std::uint8_t> d) {
  rtc::DataChannelMessage m;
  m.is_string = false;
  m.data = std::move(d);
  return m;
}
// An upload chunk: the id padded to 36 bytes, 4 uninterpreted bytes, the data.
inline rtc::DataChannelMessage chunk(const std::string& id, std::string_view data) {
  std::vector<std::uint8_t> f(40, 0);
  std::copy_n(id.begin(), std::min<std::size_t>(id.size(), 36), f.begin());
  f.insert(f.end(), data.begin(), data.end());
  return bin_msg(std::move(f));
}

class FileChannelTest : public ::testing::Test {
 protected:
  FileChannelTest() {
    files = std::make_shared<ConsoleFiles>([this] { return console_uid(); });
  }

  std::optional<uid_t> console_uid() {
    std::lock_guard l(uid_mu);
    return uid;
  }
  void set_console_uid(std::optional<uid_t> u) {
    std::lock_guard l(uid_mu);
    uid = u;
  }

  FileTransferContext ctx(std::string viewer = "V1", std::uint64_t tag = 1) {
    FileTransferContext c;
    c.viewer_id = std::move(viewer);
    c.channel_tag = tag;
    c.uploads = uploads;
    c.downloads = downloads;
    c.files = files;
    return c;
  }
  void send(const std::string& text, FileTransferContext c) {
    rt.block_on(process_file_channel_message(std::move(c), channel, text_msg(text)));
  }
  void send(const std::string& text) { send(text, ctx()); }
  void send(rtc::DataChannelMessage m, FileTransferContext c) {
    rt.block_on(process_file_channel_message(std::move(c), channel, std::move(m)));
  }
  void send(rtc::DataChannelMessage m) { send(std::move(m), ctx()); }
  std::size_t download_count() {
    return rt.block_on([](DownloadRegistry d) -> runtime::Task<std::size_t> {
      auto g = co_await d->lock();
      co_return g->size();
    }(downloads));
  }
  std::size_t upload_count() {
    return rt.block_on([](UploadRegistry u) -> runtime::Task<std::size_t> {
      auto g = co_await u->lock();
      co_return g->size();
    }(uploads));
  }

  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2}};
  std::mutex uid_mu;
  std::optional<uid_t> uid = ::geteuid();
  SharedConsoleFiles files;
  UploadRegistry uploads = make_upload_registry();
  DownloadRegistry downloads = make_download_registry();
  std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>();
};

}  // namespace file_transfer::testing
