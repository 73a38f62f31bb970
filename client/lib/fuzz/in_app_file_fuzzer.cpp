// Any run of a viewer's file messages and upload chunks, served in a folder of the fuzzer's own:
// every reply is a JSON object of a type the viewer reads, every chunk sent is a whole download
// frame, every request ends, and once the session ends no partial upload file is left.
// Input: records of a kind byte (odd: a binary frame), a 16-bit little-endian length, then that
// many bytes: JSON text, or a frame whose first byte below 4 stands for one of four transfer ids.
// Every path the viewer names lies in the folder: ".." segments are renamed and absolute paths
// are taken below the folder, which is also the working folder for relative ones while the
// handlers run (libFuzzer's own folder is back before it writes anything).
#include <QCoreApplication>
#include <QString>

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "messages/json.h"
#include "clock.h"
#include "in_app_file_service.h"

namespace fs = std::filesystem;

namespace {

const char* const kIds[4] = {"0123abcd-0000-4000-8000-000000000001", "0123abcd-0000-4000-8000-000000000002",
                             "0123abcd-0000-4000-8000-000000000003", "0123abcd-0000-4000-8000-000000000004"};
constexpr const char* kTempPrefix = ".velmora_upload_";

std::string root;   // the fuzzer's folder
std::string start;  // libFuzzer's working folder

void check(bool ok) {
  if (ok) return;
  (void)!::chdir(start.c_str());  // the crash's input is written relative to it
  std::abort();
}

struct Channel final : app::SessionDataChannel {
  bool open = true;
  std::size_t texts = 0, frames = 0;
  QString label() const override { return QStringLiteral("file"); }
  rtc::DataChannelState state() const override {
    return open ? rtc::DataChannelState::Open : rtc::DataChannelState::Closed;
  }
  base::Status sendText(const QString& text) override {
    static const std::set<std::string> kTypes = {
        "tcp_transfer_info",      "file_peer_status",     "error",
        "list_response",          "transfer_error",       "transfer_start",
        "transfer_complete",      "desktop_upload_ready", "desktop_upload_error",
        "desktop_upload_complete"};
    const QByteArray utf8 = text.toUtf8();
    auto v = messages::parse_json_value(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
    check(v.ok() && v->is_object());
    const messages::Value* type = v->find("type");
    check(type && type->is_string() && kTypes.count(type->as_string()));
    ++texts;
    return base::ok();
  }
  base::Status sendBinary(std::span<const std::uint8_t> data) override {
    check(data.size() > 40 && data.size() <= 40 + app::kDownloadChunkBytes);
    ++frames;
    return base::ok();
  }
  std::uint64_t bufferedAmount() const override { return 0; }
  app::Future<void> close() override { return app::completedFuture(); }
};

// A path segment the viewer names: never "..", never the service's own partial files.
std::string confined(const std::string& s) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = s.find('/', at);
    std::string seg = s.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (seg == "..") seg = "__";
    if (seg.rfind(kTempPrefix, 0) == 0) seg.insert(0, "x");
    out += seg;
    if (end == std::string::npos) break;
    out += '/';
    at = end + 1;
  }
  return !out.empty() && out[0] == '/' ? root + out : out;
}

void confine(messages::Value& v) {
  if (v.is_string()) {
    v = messages::Value(confined(v.as_string()));
  } else if (v.is_array()) {
    for (auto& e : v.as_array()) confine(e);
  } else if (v.is_object()) {
    for (auto& [key, e] : v.as_object()) confine(e);
  }
}

// Runs the loop until the file thread has done what it was given and its answers were taken.
void settle(app::InAppFileService& files) {
  app::Future<void> f = files.flush();
  const auto start = std::chrono::steady_clock::now();
  while (!f.done()) {
    check(std::chrono::steady_clock::now() - start < std::chrono::seconds(20));  // a hang is a fault
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  }
  app::drainMicrotasks();
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  app::drainMicrotasks();
}

void fresh_folder() {
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root + "/docs/sub");
  fs::create_directories(root + "/cwd");
  std::FILE* f = std::fopen((root + "/docs/a.txt").c_str(), "w");
  check(f != nullptr);
  std::fputs("hello", f);
  std::fclose(f);
  std::fclose(std::fopen((root + "/empty.txt").c_str(), "w"));
  check(::chdir((root + "/cwd").c_str()) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static QCoreApplication application(*argc, *argv);
  // The log lines go to standard output while no log file is open.
  check(std::freopen("/dev/null", "w", stdout) != nullptr);
  start = fs::current_path().string();
  std::string base = fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
  std::string made = base + "/velmora_file_fuzz.XXXXXX";
  check(::mkdtemp(made.data()) != nullptr);
  root = made + "/root";
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(fs::path(root).parent_path(), ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fresh_folder();
  auto channel = std::make_shared<Channel>();
  app::Clock clock;
  auto files = std::make_shared<app::InAppFileService>(
      clock, [channel] { return channel->open ? channel.get() : nullptr; }, [] { return root + "/Desktop"; });
  for (std::size_t at = 0; at + 3 <= size;) {
    const bool binary = data[at] & 1;
    const std::size_t n = std::min<std::size_t>(data[at + 1] | data[at + 2] << 8, size - at - 3);
    const std::uint8_t* bytes = data + at + 3;
    at += 3 + n;
    if (binary) {
      std::vector<std::uint8_t> frame;
      if (n >= 1 && bytes[0] < 4) {
        frame.assign(kIds[bytes[0]], kIds[bytes[0]] + 36);
        frame.insert(frame.end(), bytes + 1, bytes + n);
      } else {
        frame.assign(bytes, bytes + n);
      }
      files->handleBinary(channel.get(), frame);
    } else {
      auto m = messages::parse_json_value(std::string_view(reinterpret_cast<const char*>(bytes), n));
      if (!m.ok() || !m->is_object()) continue;
      confine(*m);
      files->handleText(channel.get(), *m);
    }
    settle(*files);
  }
  // The viewer leaves: its channel closes and the session ends.
  settle(*files);
  channel->open = false;
  files->endSession();
  settle(*files);
  std::weak_ptr<app::InAppFileService> gone = files;
  files.reset();
  check(gone.expired());  // nothing still waits
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    check(it->path().filename().string().rfind(kTempPrefix, 0) != 0);
  check(::chdir(start.c_str()) == 0);
  return 0;
}
