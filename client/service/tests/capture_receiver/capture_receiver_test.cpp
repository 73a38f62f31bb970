// The capture helper source against a stand-in helper program started through the session
// launcher: frames, faulty headers, relaunches, the control socket, foreign servers and stop.

#include "capture_receiver/capture_receiver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <condition_variable>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "capture_helper/frame_record.h"
#include "logging/setup.h"
#include "platform/local_socket.h"
#include "platform/paths.h"
#include "runtime/runtime.h"
#include "session_launcher/session_launcher.h"
#include "test_support.h"
#include "test_support/command.h"
#include "test_support/eventually.h"
#include "test_support/media.h"
#include "built_paths.h"

namespace cr = capture_receiver;
namespace ls = platform::local_socket;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using capture_helper::FrameHeader;
using test_support::command_output;
using test_support::eventually;
using test_support::read_file;

namespace {

// --- records and stream files for the stand-in helper ---

std::string record(FrameHeader h, const std::vector<std::uint8_t>& payload,
                   const std::vector<std::uint8_t>& shape = {}) {
  auto head = capture_helper::encode_frame_header(h);
  std::string out(head.begin(), head.end());
  out.append(payload.begin(), payload.end());
  if (h.shape_follows()) out.append(shape.begin(), shape.end());
  return out;
}

FrameHeader header_for(std::size_t payload_len, std::uint64_t ts) {
  FrameHeader h;
  h.payload_len = static_cast<std::uint32_t>(payload_len);
  h.timestamp_us = ts;
  return h;
}

// A record that is one marker byte long, told apart by its timestamp.
std::string marker(std::uint64_t ts) { return record(header_for(1, ts), {0x42}); }

struct Chunk {
  std::string bytes;
  std::uint32_t delay_ms = 0;
};

std::string chunks(const std::vector<Chunk>& list) {
  std::string out;
  for (auto& c : list) {
    for (std::uint32_t v : {static_cast<std::uint32_t>(c.bytes.size()), c.delay_ms})
      for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
    out += c.bytes;
  }
  return out;
}

// --- the fixture ---

struct Started {
  std::string name;
  std::uint32_t pid;
  std::vector<std::string> args;
};

class CaptureReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the helpers are started as root into the session";
    fs::create_directories(bin_);
    fs::create_directory(run_dir_);
    fs::permissions(run_dir_, fs::perms::owner_all);
    fs::create_symlink(VELMORA_FAKE_HELPER, bin_ / "velmora-capture");
    fs::create_symlink(VELMORA_FAKE_HELPER, bin_ / "velmora-input");
    sessions_->add(test_support::own_session("4"));
    sessions_->set_active("4");
  }

  void TearDown() override {
    // Whatever a test left running ends with its handle.
    if (receiver_) receiver_->stop();
    if (receiver_) {
      EXPECT_TRUE(eventually([&] { return receiver_->live_threads() == 0; }, 10s));
    }
  }

  std::unique_ptr<cr::CaptureReceiver> make(std::uint32_t bitrate = 8000,
                                            std::optional<session_launcher::OutputSize> exact = std::nullopt) {
    return std::make_unique<cr::CaptureReceiver>(sessions_, (bin_ / "velmora-capture").string(),
                                                 gpu_pipeline::VideoCodec::H264, bitrate, keyframe_, exact);
  }

  std::vector<Started> starts() {
    std::vector<Started> out;
    std::istringstream in(read_file(tmp_.path / "helper-starts"));
    for (std::string line; std::getline(in, line);) {
      std::istringstream l(line);
      Started s;
      l >> s.name >> s.pid;
      for (std::string a; l >> a;) s.args.push_back(a);
      out.push_back(s);
    }
    return out;
  }
  std::vector<Started> starts_of(const std::string& name) {
    std::vector<Started> out;
    for (auto& s : starts())
      if (s.name == name) out.push_back(s);
    return out;
  }

  void stream_file(const std::string& name, const std::string& content) {
    std::ofstream(tmp_.path / name, std::ios::binary) << content;
  }

  // Control or input records a helper process received: {conn, type, p1, p2, µs}.
  std::vector<std::array<long long, 5>> records(const std::string& kind, std::uint32_t pid) {
    std::vector<std::array<long long, 5>> out;
    std::istringstream in(read_file(tmp_.path / (kind + "-" + std::to_string(pid) + ".log")));
    for (std::string line; std::getline(in, line);) {
      std::istringstream l(line);
      std::array<long long, 5> r{};
      for (auto& v : r) l >> v;
      out.push_back(r);
    }
    return out;
  }

  std::optional<cr::EncodedFrame> next(cr::FrameReceiver& rx, std::chrono::milliseconds limit = 10s) {
    auto r = rt_.block_on(runtime::timeout(limit, rx.recv()));
    if (!r) return std::nullopt;
    return std::move(*r);
  }

  // Index of the first captured line containing `text` at or after `from`; -1 when none.
  long find_line(const std::string& text, long from = 0) {
    auto lines = cap_.short_lines();
    for (long i = from; i < static_cast<long>(lines.size()); ++i)
      if (lines[static_cast<std::size_t>(i)].find(text) != std::string::npos) return i;
    return -1;
  }
  bool saw(const std::string& text, std::chrono::milliseconds limit = 10s) {
    return eventually([&] { return find_line(text) >= 0; }, limit);
  }

  static bool alive(std::uint32_t pid) { return session_launcher::is_process_running(pid); }

  test_support::TempDir tmp_{"velmora-capture-recv"};
  fs::path bin_ = tmp_.path / "bin";
  fs::path run_dir_ = tmp_.path / "run";
  test_support::ScopedEnv pd_{"ProgramData", tmp_.path.string()};
  test_support::ScopedEnv rd_{"VELMORA_RUNTIME_DIR", run_dir_.string()};
  logging::ScopedCapture cap_{"debug"};
  std::shared_ptr<test_support::FakeSessions> sessions_ = std::make_shared<test_support::FakeSessions>();
  cr::SharedFlag keyframe_ = std::make_shared<std::atomic<bool>>(false);
  runtime::Runtime rt_{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  std::unique_ptr<cr::CaptureReceiver> receiver_;
};

}  // namespace

TEST(CaptureReceiverNames, ChannelIdsAndHelperPaths) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = cr::new_channel_id();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(id[12], '4');
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
    EXPECT_TRUE(seen.insert(id).second);
  }
  EXPECT_EQ(cr::frame_socket_name("ab"), "VelmoraCapture-ab");
  EXPECT_EQ(cr::control_socket_name("ab"), "VelmoraCaptureControl-ab");
  EXPECT_EQ(cr::input_socket_name("ab"), "VelmoraInput-ab");
  EXPECT_EQ(cr::input_helper_path("/opt/velmora/velmora-capture"), "/opt/velmora/velmora-input");
  // Never a relative name: beside this program instead.
  auto beside = cr::input_helper_path("velmora-capture");
  EXPECT_TRUE(fs::path(beside).is_absolute()) << beside;
  EXPECT_EQ(fs::path(beside).filename(), "velmora-input");
  EXPECT_EQ(fs::path(cr::default_helper_path()).filename(), "velmora-capture");
}

TEST_F(CaptureReceiverTest, NewExactChecksTheSize) {
  auto bad = cr::CaptureReceiver::new_exact(sessions_, "/x/velmora-capture", gpu_pipeline::VideoCodec::AV1, 1000,
                                            keyframe_, 1921, 1080);
  EXPECT_FALSE(bad);
  auto good = cr::CaptureReceiver::new_exact(sessions_, "/x/velmora-capture", gpu_pipeline::VideoCodec::AV1, 1000,
                                             keyframe_, 1920, 1080);
  ASSERT_TRUE(good) << good.error();
  ASSERT_TRUE((*good)->exact_output());
  EXPECT_EQ((*good)->exact_output()->width, 1920u);
  EXPECT_FALSE((*good)->running());
}

// H.264 units from libx264 travel through the stand-in helper: in order, with their cursor
// fields, decodable when joined, and flagged as key frames exactly at the IDR pictures.
TEST_F(CaptureReceiverTest, DeliversH264UnitsWithCursorFields) {
  // scenecut=0: the key frames fall on the gop alone.
  auto units = test_support::encode_video("libx264", 64, 48, 30, 10, "scenecut=0:repeat-headers=1");
  ASSERT_EQ(units.size(), 30u) << "libx264 unavailable";
  std::string stream;
  for (std::size_t i = 0; i < units.size(); ++i) {
    auto h = header_for(units[i].data.size(), 1000 + i * 33333);
    h.keyframe = units[i].keyframe ? 1 : 0;
    h.latency_us = static_cast<std::uint32_t>(100 + i);
    h.cursor_x = static_cast<std::int32_t>(i) - 5;
    h.cursor_y = static_cast<std::int32_t>(i * 2);
    h.cursor_visible = i % 2;
    h.shape_type = 2;
    h.hotspot_x = 3;
    h.hotspot_y = 4;
    h.shape_width = 8;
    h.shape_height = 2;
    std::vector<std::uint8_t> shape;
    if (i == 0 || i == 17) {
      h.shape_present = 1;
      shape.assign(8 * 2 * 4, static_cast<std::uint8_t>(i));
      h.shape_len = static_cast<std::uint32_t>(shape.size());
    }
    if (i == 5) h.shape_present = 1;  // a new shape with no bytes
    stream += record(h, units[i].data, shape);
  }
  stream_file("stream.bin", chunks({{stream}}));
  std::ofstream(tmp_.path / "hold");

  receiver_ = make(6000, session_launcher::OutputSize{64, 48});
  auto rx = receiver_->start(30);
  ASSERT_TRUE(rx) << rx.error();
  EXPECT_TRUE(receiver_->running());
  EXPECT_EQ(receiver_->start(30).error(), "Already running");

  std::string joined;
  for (std::size_t i = 0; i < units.size(); ++i) {
    auto f = next(*rx);
    ASSERT_TRUE(f) << "unit " << i;
    EXPECT_EQ(std::vector<std::uint8_t>(f->data.begin(), f->data.end()), units[i].data);
    EXPECT_EQ(f->timestamp_us, 1000 + i * 33333);
    EXPECT_EQ(f->is_keyframe, units[i].keyframe) << i;
    EXPECT_EQ(f->latency_us, 100 + i);
    EXPECT_EQ(f->cursor_x, static_cast<std::int32_t>(i) - 5);
    EXPECT_EQ(f->cursor_y, static_cast<std::int32_t>(i * 2));
    EXPECT_EQ(f->cursor_visible, i % 2 == 1);
    EXPECT_EQ(f->cursor_shape_type, 2);
    EXPECT_EQ(f->cursor_hotspot_x, 3);
    EXPECT_EQ(f->cursor_hotspot_y, 4);
    EXPECT_EQ(f->cursor_shape_width, 8);
    EXPECT_EQ(f->cursor_shape_height, 2);
    EXPECT_EQ(f->cursor_shape_changed, i == 0 || i == 5 || i == 17) << i;
    EXPECT_EQ(f->cursor_shape.size(), i == 0 || i == 17 ? 64u : 0u) << i;
    EXPECT_EQ(f->capture_fps, 0.0);
    EXPECT_EQ(f->encode_fps, 0.0);
    joined.append(f->data.begin(), f->data.end());
  }
  // The shape line is written for the session's items 0, 60, 120, ... only.
  EXPECT_TRUE(saw("DEBUG velmora_host::capture_receiver: Received cursor shape: 8x2, 64 bytes"));
  EXPECT_EQ(find_line("Received cursor shape", find_line("Received cursor shape") + 1), -1);

  auto helpers = starts_of("velmora-capture");
  ASSERT_EQ(helpers.size(), 1u);
  EXPECT_EQ(helpers[0].pid, receiver_->helper_pid());
  EXPECT_EQ(helpers[0].args,
            (std::vector<std::string>{"--fps", "30", "--bitrate", "6000", "--codec", "h264", "--channel",
                                      receiver_->channel_id(), "--output-width", "64", "--output-height", "48"}));
  auto inputs = starts_of("velmora-input");
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].args, (std::vector<std::string>{"--channel", receiver_->channel_id()}));
  EXPECT_EQ(inputs[0].pid, receiver_->input_helper_pid());
  EXPECT_TRUE(
      saw("INFO velmora_host::capture_receiver: Capture helper launched with PID: " + std::to_string(helpers[0].pid)));
  EXPECT_TRUE(saw("INFO velmora_host::capture_receiver: Input helper launched as root in session 4, PID: " +
                  std::to_string(inputs[0].pid)));

  const auto file = tmp_.path / "joined.h264";
  std::ofstream(file, std::ios::binary) << joined;
  std::istringstream probe(
      command_output("ffprobe -v error -select_streams v:0 -show_entries frame=key_frame,pict_type "
                     "-of csv=p=0 '" +
                     file.string() + "'"));
  std::vector<bool> keys;
  for (std::string line; std::getline(probe, line);) {
    if (line.empty()) continue;
    keys.push_back(line.starts_with("1,I"));
  }
  ASSERT_EQ(keys.size(), units.size());
  for (std::size_t i = 0; i < units.size(); ++i) EXPECT_EQ(keys[i], units[i].keyframe) << i;
  EXPECT_TRUE(units[0].keyframe && units[10].keyframe && units[20].keyframe && !units[1].keyframe);

  // The input sender reaches the input helper (after its 1.5 s wait).
  EXPECT_TRUE(eventually([&] { return receiver_->input_sender()->sender.connected(); }, 10s));
  EXPECT_TRUE(saw("INFO velmora_host::capture_receiver: Input sender connected to input_helper (USER session)"));
}

// Each faulty header ends its connection with its own WARN and the reader connects again; the
// good record before each fault arrives, and so does one whose header came in two writes.
TEST_F(CaptureReceiverTest, HeaderFaultsEndTheSessionAndReconnect) {
  auto head = [](FrameHeader h) {
    auto b = capture_helper::encode_frame_header(h);
    return std::string(b.begin(), b.end());
  };
  FrameHeader bad_magic = header_for(1, 0);
  bad_magic.magic = 0x12AB;
  FrameHeader big_shape = header_for(1, 0);
  big_shape.shape_len = capture_helper::kMaxShapeLen + 1;  // refused although the flag is clear
  FrameHeader limit_shape = header_for(1, 7);
  limit_shape.shape_len = capture_helper::kMaxShapeLen;  // flag clear: accepted, nothing more read
  const std::string split = marker(6);

  struct Case {
    std::vector<Chunk> stream;
    std::string warn;  // empty: no fault on this connection
  };
  const std::vector<Case> cases = {
      {{{marker(1)}, {head(header_for(1, 0)).substr(0, 20)}}, "Incomplete header: 20 bytes"},
      {{{marker(2)}, {head(bad_magic) + "x"}}, "Invalid magic: 0x12AB"},
      {{{marker(3)}, {head(header_for(0, 0))}}, "Invalid encoded frame length: 0"},
      {{{marker(4)}, {head(header_for(capture_helper::kMaxPayloadLen + 1, 0))}},
       "Invalid encoded frame length: 134217729"},
      {{{marker(5)}, {head(big_shape) + "x"}}, "Invalid cursor shape length: 16777217"},
      {{{split.substr(0, 30)}, {split.substr(30), 50}, {record(limit_shape, {0x43})}, {marker(8)}}, ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    stream_file("stream-" + std::to_string(i + 1) + ".bin", chunks(cases[i].stream));

  receiver_ = make();
  auto rx = receiver_->start(60);
  ASSERT_TRUE(rx) << rx.error();
  for (std::uint64_t ts : {1, 2, 3, 4, 5, 6, 7, 8}) {
    auto f = next(*rx);
    ASSERT_TRUE(f) << "record " << ts;
    EXPECT_EQ(f->timestamp_us, ts);
    EXPECT_FALSE(f->cursor_shape_changed);
    EXPECT_TRUE(f->cursor_shape.empty());
  }
  long at = 0;
  for (auto& c : cases) {
    if (c.warn.empty()) continue;
    at = find_line("WARN velmora_host::capture_receiver: Frame pipe read error: " + c.warn, at);
    ASSERT_GE(at, 0) << c.warn;
    EXPECT_GE(find_line("INFO velmora_host::capture_receiver: Reconnecting to capture helper...", at), at + 1);
  }
  // The sixth connection closes normally after its records: a plain end of stream.
  EXPECT_TRUE(saw("WARN velmora_host::capture_receiver: Frame pipe read error: Failed to read header"));
  // The helper itself never had to be started again.
  EXPECT_EQ(starts_of("velmora-capture").size(), 1u);
}

// Four deaths of the helper: three relaunches after 250, 500 and 1000 ms, then the reader gives
// up, the channel closes and the handle is no longer running.
TEST_F(CaptureReceiverTest, HelperKilledFourTimesIsRelaunchedThriceThenGivenUp) {
  receiver_ = make();
  // Waits are logged (so their order against the log lines shows) and shortened.
  receiver_->hooks.sleep = [](cr::Waiter who, std::chrono::milliseconds d) {
    if (who == cr::Waiter::frame_reader) VLOG_INFO("test", "reader waits {}ms", d.count());
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(d, 20ms));
    return true;
  };
  auto rx = receiver_->start(60);
  ASSERT_TRUE(rx) << rx.error();
  for (int kill = 1; kill <= 4; ++kill) {
    ASSERT_TRUE(eventually([&] { return starts_of("velmora-capture").size() == static_cast<std::size_t>(kill); }));
    const auto pid = starts_of("velmora-capture").back().pid;
    ASSERT_TRUE(saw("INFO velmora_host::capture_receiver: Connected to capture helper frame pipe!"));
    ASSERT_TRUE(eventually([&] { return receiver_->helper_pid() == pid; }));
    ASSERT_TRUE(session_launcher::terminate_process(pid));
    if (kill < 4) {
      ASSERT_TRUE(saw(fmt::format("Capture helper restarted ({}/3)", kill))) << kill;
    }
  }
  EXPECT_FALSE(next(*rx)) << "the channel closes";
  EXPECT_TRUE(
      saw("ERROR velmora_host::capture_receiver: Receive frames loop error: Capture helper exceeded 3 "
          "restart attempts"));
  EXPECT_FALSE(receiver_->running());
  EXPECT_EQ(starts_of("velmora-capture").size(), 4u);

  const std::chrono::milliseconds backoff[] = {250ms, 500ms, 1000ms};
  for (int k = 1; k <= 3; ++k) {
    auto helpers = starts_of("velmora-capture");
    long line =
        find_line(fmt::format("WARN velmora_host::capture_receiver: Capture helper restarted ({}/3) with PID {}", k,
                              helpers[static_cast<std::size_t>(k)].pid));
    ASSERT_GE(line, 0) << k;
    // The reader's last wait before the relaunch (other threads log in between).
    auto lines = cap_.short_lines();
    std::string wait;
    for (long i = line - 1; i >= 0 && wait.empty(); --i)
      if (lines[static_cast<std::size_t>(i)].starts_with("INFO test: reader waits"))
        wait = lines[static_cast<std::size_t>(i)];
    EXPECT_EQ(wait, fmt::format("INFO test: reader waits {}ms", backoff[k - 1].count()));
  }
  // The first relaunch's arguments are those of the first launch.
  auto helpers = starts_of("velmora-capture");
  for (auto& h : helpers) EXPECT_EQ(h.args, helpers[0].args);
  EXPECT_TRUE(eventually([&] { return receiver_->live_threads() == 0; }));
}

// The control socket gets the quality record on connecting and a key-frame record promptly
// after each request; after a relaunch the first failed write reconnects and both follow again.
TEST_F(CaptureReceiverTest, ControlSocketGetsQualityFirstAndKeyFrameRequests) {
  std::ofstream(tmp_.path / "hold");
  receiver_ = make(12345);
  std::atomic<int> polls{0};  // the control writer's 10 ms looks on a standing connection
  receiver_->hooks.sleep = [&](cr::Waiter who, std::chrono::milliseconds d) {
    if (who == cr::Waiter::control_writer && d == 10ms) ++polls;
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(d, 20ms));
    return true;
  };
  auto rx = receiver_->start(48);
  ASSERT_TRUE(rx) << rx.error();
  const auto first = receiver_->helper_pid();
  ASSERT_TRUE(eventually([&] { return records("control", first).size() == 1; }));
  auto r = records("control", first);
  EXPECT_EQ((std::array<long long, 4>{r[0][0], r[0][1], r[0][2], r[0][3]}),
            (std::array<long long, 4>{1, 7, 12345, 48}));
  EXPECT_TRUE(saw("INFO velmora_host::capture_receiver: Connected to capture control pipe " +
                  platform::runtime_path(cr::control_socket_name(receiver_->channel_id())).string()));

  // Five requests, one at a time: each becomes one type-13 record, written on the standing
  // connection by the writer's 10 ms look, never through a reconnect.
  for (std::size_t k = 2; k <= 6; ++k) {
    keyframe_->store(true);
    ASSERT_TRUE(eventually([&] { return records("control", first).size() == k; }));
    r = records("control", first);
    EXPECT_EQ((std::array<long long, 4>{r[k - 1][0], r[k - 1][1], r[k - 1][2], r[k - 1][3]}),
              (std::array<long long, 4>{1, 13, 0, 0}));
  }
  EXPECT_EQ(find_line("Connected to capture control pipe", find_line("Connected to capture control pipe") + 1), -1)
      << "no reconnect";
  EXPECT_FALSE(keyframe_->load());

  // A new helper: the writer learns of it only when a key-frame write fails.
  ASSERT_TRUE(session_launcher::terminate_process(first));
  ASSERT_TRUE(saw("Capture helper restarted (1/3)"));
  const auto second = receiver_->helper_pid();
  ASSERT_NE(second, first);
  ASSERT_TRUE(eventually([&] { return alive(second); }));
  // Ten more looks of the writer, with nothing to write: it stays on the old connection.
  const int looked = polls.load();
  ASSERT_TRUE(eventually([&] { return polls.load() >= looked + 10; }));
  EXPECT_TRUE(records("control", second).empty());
  keyframe_->store(true);
  ASSERT_TRUE(eventually([&] { return records("control", second).size() == 2; }));
  r = records("control", second);
  EXPECT_EQ(r[0][1], 7);
  EXPECT_EQ(r[0][2], 12345);
  EXPECT_EQ(r[0][3], 48);
  EXPECT_EQ(r[1][1], 13);
  EXPECT_EQ(records("control", first).size(), 6u);
}

// A socket served by any process but the launched helper is closed unread, with a WARN.
TEST_F(CaptureReceiverTest, SocketsServedByAnotherProcessAreRefused) {
  std::ofstream(tmp_.path / "mode") << "idle";
  receiver_ = make();
  auto rx = receiver_->start(60);
  ASSERT_TRUE(rx) << rx.error();
  const auto helper = receiver_->helper_pid();
  const auto id = receiver_->channel_id();
  auto frames = ls::Server::listen(platform::runtime_path(cr::frame_socket_name(id)));
  auto control = ls::Server::listen(platform::runtime_path(cr::control_socket_name(id)), {.kind = ls::Kind::seqpacket});
  ASSERT_TRUE(frames && control);

  auto fc = frames->accept({.timeout = 5s});
  ASSERT_TRUE(fc) << fc.error();
  // A well-formed record that must never reach the channel.
  const auto rec = marker(99);
  (void)fc->write_all({reinterpret_cast<const std::uint8_t*>(rec.data()), rec.size()});
  std::uint8_t b[64];
  // The reader closes unread: the end of the stream, or a reset when our record was still
  // waiting in its buffer at the close.
  auto end = fc->read_some(b, {.timeout = 5s});
  if (end) {
    EXPECT_EQ(*end, 0u) << "closed by the reader";
  } else {
    EXPECT_EQ(end.os_code(), ECONNRESET) << end.error();
  }

  auto cc = control->accept({.timeout = 5s});
  ASSERT_TRUE(cc) << cc.error();
  auto got = cc->read_some(b, {.timeout = 5s});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, 0u) << "no record written to a foreign server";

  const std::string who = fmt::format("served by pid {} uid 0, not the launched helper (pid {})", ::getpid(), helper);
  EXPECT_TRUE(saw("WARN velmora_host::capture_receiver: Refusing capture helper frame pipe " +
                  platform::runtime_path(cr::frame_socket_name(id)).string() + ": " + who));
  EXPECT_TRUE(saw("WARN velmora_host::capture_receiver: Refusing capture control pipe " +
                  platform::runtime_path(cr::control_socket_name(id)).string() + ": " + who));
  EXPECT_EQ(rx->len(), 0u);
  EXPECT_FALSE(next(*rx, 200ms));
}

TEST_F(CaptureReceiverTest, StopEndsBothHelpersAndEveryThread) {
  std::ofstream(tmp_.path / "hold");
  receiver_ = make();
  auto rx = receiver_->start(60);
  ASSERT_TRUE(rx) << rx.error();
  ASSERT_TRUE(eventually([&] { return records("control", receiver_->helper_pid()).size() == 1; }));
  ASSERT_TRUE(eventually([&] { return receiver_->input_sender()->sender.connected(); }));
  const auto helper = receiver_->helper_pid(), input = receiver_->input_helper_pid();
  receiver_->stop();
  // Both ended on the terminate request, neither waited out.
  EXPECT_EQ(find_line("did not exit within"), -1);
  EXPECT_FALSE(alive(helper));
  EXPECT_FALSE(alive(input));
  EXPECT_FALSE(receiver_->input_sender()->sender.connected());
  EXPECT_EQ(receiver_->helper_pid(), 0u);
  EXPECT_EQ(receiver_->input_helper_pid(), 0u);
  EXPECT_FALSE(next(*rx)) << "the channel closes";
  EXPECT_TRUE(eventually([&] { return receiver_->live_threads() == 0; }));
  EXPECT_TRUE(saw("INFO velmora_host::capture_receiver: Terminating capture helper PID: " + std::to_string(helper)));
  EXPECT_TRUE(saw("INFO velmora_host::capture_receiver: Terminating input helper PID: " + std::to_string(input)));
  EXPECT_EQ(starts().size(), 2u);
}

// The connector holds the sender's lock only per attempt: stop() gets it at once even while
// the input helper is missing and the connector keeps trying.
TEST_F(CaptureReceiverTest, StopIsNotHeldUpByAConnectingInputSender) {
  fs::remove(bin_ / "velmora-input");
  receiver_ = make();
  // The connector is held in its wait between two attempts until the stop has returned.
  std::mutex m;
  std::condition_variable cv;
  bool parked = false, released = false;
  receiver_->hooks.sleep = [&](cr::Waiter who, std::chrono::milliseconds d) {
    if (who == cr::Waiter::input_connector && d != 1500ms) {
      std::unique_lock lock(m);
      parked = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
      return true;
    }
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(d, 20ms));
    return true;
  };
  auto rx = receiver_->start(60);
  ASSERT_TRUE(rx) << rx.error();
  EXPECT_TRUE(
      saw("WARN velmora_host::capture_receiver: Failed to launch input helper: fork/exec (root) failed: No "
          "such file or directory (os error 2). Input may not work."));
  ASSERT_TRUE(saw("[InputSender] Pipe not found yet (attempt 1), waiting..."));
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return parked; }));
  }
  auto stopping = std::async(std::launch::async, [&] { receiver_->stop(); });
  const bool stopped = stopping.wait_for(10s) == std::future_status::ready;
  {
    std::lock_guard lock(m);
    released = true;
  }
  cv.notify_all();
  EXPECT_TRUE(stopped) << "stop waited for the connector";
  stopping.wait();
  EXPECT_TRUE(eventually([&] { return receiver_->live_threads() == 0; }));
  EXPECT_EQ(find_line("Input sender connection failed"), -1);
}

TEST_F(CaptureReceiverTest, FailedLaunchStartsNothing) {
  sessions_->set_active(std::nullopt);
  receiver_ = make();
  auto rx = receiver_->start(60);
  ASSERT_FALSE(rx);
  EXPECT_EQ(rx.error(), "No active console session found");
  EXPECT_FALSE(receiver_->running());
  EXPECT_TRUE(starts().empty());
  EXPECT_EQ(receiver_->live_threads(), 0);
  // A never-started handle's stop ends nothing.
  receiver_->stop();
  EXPECT_EQ(find_line("Terminating"), -1);
}

// A stop racing a relaunch leaves no helper behind, whichever comes first.
TEST_F(CaptureReceiverTest, StopRacingARelaunchLeavesNoHelper) {
  enum class Order { stop_during_backoff, stop_after_launch_before_store };
  for (auto order : {Order::stop_during_backoff, Order::stop_after_launch_before_store}) {
    SCOPED_TRACE(order == Order::stop_during_backoff ? "stop during back-off" : "stop between launch and store");
    fs::remove(tmp_.path / "helper-starts");
    cap_.sink().clear();
    receiver_ = make();
    auto* r = receiver_.get();
    if (order == Order::stop_during_backoff) {
      r->hooks.sleep = [r](cr::Waiter who, std::chrono::milliseconds d) {
        if (who == cr::Waiter::frame_reader && d == 250ms) {
          r->stop();
          return false;
        }
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(d, 20ms));
        return true;
      };
    } else {
      r->hooks.after_relaunch = [r] { r->stop(); };
    }
    auto rx = r->start(60);
    ASSERT_TRUE(rx) << rx.error();
    ASSERT_TRUE(saw("Connected to capture helper frame pipe!"));
    ASSERT_TRUE(session_launcher::terminate_process(r->helper_pid()));
    EXPECT_FALSE(next(*rx)) << "the channel closes";
    ASSERT_TRUE(eventually([&] { return r->live_threads() == 0; }));
    std::vector<std::uint32_t> pids;
    for (auto& s : starts()) pids.push_back(s.pid);
    // The relaunched helper may be ended before it has noted its start; the WARN names it.
    const long restarted = find_line("Capture helper restarted (1/3) with PID ");
    EXPECT_EQ(restarted >= 0, order == Order::stop_after_launch_before_store);
    if (restarted >= 0) {
      const auto line = cap_.short_lines()[static_cast<std::size_t>(restarted)];
      pids.push_back(static_cast<std::uint32_t>(std::stoul(line.substr(line.rfind(' ') + 1))));
      EXPECT_NE(pids.back(), starts_of("velmora-capture")[0].pid);
    } else {
      EXPECT_EQ(starts_of("velmora-capture").size(), 1u);
    }
    EXPECT_GE(pids.size(), 2u) << "the capture helper and the input helper at least";
    for (auto pid : pids) EXPECT_TRUE(eventually([&] { return !alive(pid); }, 2s)) << pid;
    EXPECT_EQ(r->helper_pid(), 0u);
    receiver_.reset();
  }
}

// A request made while the control socket is not there yet waits, and follows the quality
// record on the first connection.
TEST_F(CaptureReceiverTest, KeyFrameRequestBeforeTheControlSocketExistsFollowsTheQualityRecord) {
  std::ofstream(tmp_.path / "hold");
  std::ofstream(tmp_.path / "control-delay") << "600";
  keyframe_->store(true);
  receiver_ = make(7000);
  // At every failed connection the request must still be there.
  std::atomic<int> misses{0};
  std::atomic<bool> kept{true};
  receiver_->hooks.sleep = [&](cr::Waiter who, std::chrono::milliseconds d) {
    if (who == cr::Waiter::control_writer && d == 100ms) {
      ++misses;
      if (!keyframe_->load()) kept = false;
    }
    std::this_thread::sleep_for(d);
    return true;
  };
  auto rx = receiver_->start(25);
  ASSERT_TRUE(rx) << rx.error();
  const auto pid = receiver_->helper_pid();
  ASSERT_TRUE(eventually([&] { return misses.load() >= 2; }));
  ASSERT_TRUE(eventually([&] { return records("control", pid).size() == 2; }));
  auto r = records("control", pid);
  EXPECT_EQ((std::array<long long, 4>{r[0][0], r[0][1], r[0][2], r[0][3]}), (std::array<long long, 4>{1, 7, 7000, 25}));
  EXPECT_EQ((std::array<long long, 4>{r[1][0], r[1][1], r[1][2], r[1][3]}), (std::array<long long, 4>{1, 13, 0, 0}));
  EXPECT_FALSE(keyframe_->load());
  EXPECT_TRUE(kept.load()) << "kept while the socket is missing";
}

// A consumer that stops taking frames holds the reader at a full channel of 8 without loss;
// dropping the receiving end then fails that send, and the reader keeps reconnecting.
TEST_F(CaptureReceiverTest, FullChannelHoldsTheReaderAndAClosedOneEndsItsSession) {
  std::string stream;
  for (std::uint64_t ts = 1; ts <= 12; ++ts) stream += marker(ts);
  stream_file("stream-1.bin", chunks({{stream}}));
  receiver_ = make();
  auto rx = receiver_->start(60);
  ASSERT_TRUE(rx) << rx.error();
  ASSERT_TRUE(eventually([&] { return rx->parked_senders() == 1; }));
  EXPECT_EQ(rx->len(), 8u);
  auto first = next(*rx);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->timestamp_us, 1u);
  ASSERT_TRUE(eventually([&] { return rx->len() == 8 && rx->parked_senders() == 1; }));
  rx->reset();
  EXPECT_TRUE(saw("WARN velmora_host::capture_receiver: Frame pipe read error: Frame channel closed"));
  EXPECT_TRUE(saw("INFO velmora_host::capture_receiver: Reconnecting to capture helper..."));
  EXPECT_TRUE(receiver_->running());
}

// A relaunch that cannot start the helper ends the reader with the launch's error.
TEST_F(CaptureReceiverTest, FailedRelaunchEndsTheReaderWithItsError) {
  std::ofstream(tmp_.path / "hold");
  receiver_ = make();
  auto rx = receiver_->start(60);
  ASSERT_TRUE(rx) << rx.error();
  ASSERT_TRUE(saw("Connected to capture helper frame pipe!"));
  fs::remove(bin_ / "velmora-capture");
  ASSERT_TRUE(session_launcher::terminate_process(receiver_->helper_pid()));
  EXPECT_FALSE(next(*rx)) << "the channel closes";
  EXPECT_TRUE(
      saw("ERROR velmora_host::capture_receiver: Receive frames loop error: fork/exec (root) failed: No such "
          "file or directory (os error 2)"));
  EXPECT_FALSE(receiver_->running());
  EXPECT_EQ(find_line("Capture helper restarted"), -1);
}
