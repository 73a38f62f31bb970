// The file channel's handlers against a fake channel and real files in a temporary folder:
// intake, listing, downloads (with the paused clock for the 120 s rule), uploads, cancellation,
// the channel's close and the console user's rights.

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/clock.h"
#include "fixture.h"
#include "scratch_user.h"
#include "logging/setup.h"
#include "rtc/asio.h"
#include "runtime/mpsc.h"
#include "runtime/testing.h"
#include "signaling/client.h"
#include "test_support/lines.h"
#include "test_support/loop_fs.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

namespace file_transfer::testing {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
const std::string T = "velmora_host::streaming: ";
const std::string ID = "6f1c2a4e-93b0-4d5e-8a71-0c2f3e4d5a6b";
const std::string ID2 = "00000000-0000-4000-8000-000000000002";

std::string id_n(int n) { return fmt::format("00000000-0000-4000-8000-{:012d}", n); }

void write_file(const std::filesystem::path& p, const std::string& data) {
  std::ofstream f(p, std::ios::binary);
  f << data;
}
std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}
using test_support::count_equal;
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

// ---- Intake ----

TEST_F(FileChannelTest, BinaryFramesByLengthAndId) {
  logging::ScopedCapture capture{"debug"};
  send(bin_msg(std::vector<std::uint8_t>(39, 'a')));
  send(bin_msg(std::vector<std::uint8_t>(65577, 'a')));
  // A 35-character id and a NUL: stripping leaves 35 characters.
  std::string short_id = ID.substr(0, 35);
  auto f = chunk(short_id, "x");
  send(std::move(f));
  // 40 and 65,576 bytes reach chunk handling; with no upload of that id nothing happens.
  send(chunk(ID, ""));
  send(chunk(ID, std::string(65536, 'z')));
  EXPECT_EQ(capture.short_lines(), (std::vector<std::string>{
                                       "WARN " + T + "Rejected malformed file chunk (39 bytes)",
                                       "WARN " + T + "Rejected malformed file chunk (65577 bytes)",
                                       "WARN " + T + "Rejected file chunk with invalid transfer id",
                                   }));
  EXPECT_TRUE(channel->text_copy().empty());
}

TEST_F(FileChannelTest, TextIntake) {
  logging::ScopedCapture capture{"info"};
  send("{\"type\":\"no_such\"}");
  send("[1,2]");
  send("not json");
  send(std::string("\xff\xfe", 2));
  EXPECT_EQ(capture.short_lines(), (std::vector<std::string>{
                                       "WARN " + T + "Unknown file channel message type: no_such",
                                       "WARN " + T + "Unknown file channel message type: ",
                                       "WARN " + T + "Rejected non-UTF8 text file-channel frame",
                                   }));
  EXPECT_TRUE(channel->text_copy().empty());
}

TEST_F(FileChannelTest, FilePeerRequestWithoutOfferAndTcpInfoWithoutServer) {
  send("{\"type\":\"file_peer_request\"}");
  send("{\"type\":\"tcp_transfer_info\"}");
  auto c = ctx();
  c.tcp_offer = [](const std::string&) {
    return std::optional<std::string>("{\"type\":\"tcp_transfer_info\",\"x\":1}");
  };
  send("{\"type\":\"tcp_transfer_info\"}", c);
  EXPECT_EQ(
      channel->text_copy(),
      (std::vector<std::string>{"{\"connection_id\":\"file\",\"state\":\"unavailable\",\"type\":\"file_peer_status\"}",
                                "{\"error\":\"file server not available\",\"type\":\"tcp_transfer_info\"}",
                                "{\"type\":\"tcp_transfer_info\",\"x\":1}"}));
}

TEST_F(FileChannelTest, FilePeerOfferOnceThenAlreadyStarted) {
  auto api = rtc::Api::with_defaults();
  auto pc = api.new_peer_connection({}, rtc::asio_executor(rt.executor())).value();
  auto ch = pc->create_data_channel("file-bulk").value();
  auto signaling = signaling::make_shared_client("wss://example.invalid", std::nullopt);
  auto [tx, rx] = runtime::mpsc::channel<SignalingMessage>(8);
  rt.block_on(
      [](signaling::SharedSignalingClient c, runtime::mpsc::Sender<SignalingMessage> tx) -> runtime::Task<void> {
        auto g = co_await c->lock();
        g->writer_tx = std::move(tx);
      }(signaling, std::move(tx)));
  auto c = ctx();
  auto send_offer = [client = signaling](SignalingMessage m) { return signaling::send(client, std::move(m)); };
  c.file_peer_offer = FilePeerOffer{pc, std::make_shared<std::atomic<bool>>(false), send_offer, "viewer-7"};
  send("{\"type\":\"file_peer_request\"}", c);
  send("{\"type\":\"file_peer_request\"}", c);
  EXPECT_EQ(channel->text_copy(),
            (std::vector<std::string>{
                "{\"connection_id\":\"file\",\"flow_control\":{\"download_ack\":\"download_disk_ack\","
                "\"transport\":\"buffered_amount\"},\"state\":\"offer_sent\",\"type\":\"file_peer_status\"}",
                "{\"connection_id\":\"file\",\"state\":\"already_started\",\"type\":\"file_peer_status\"}"}));
  auto sent = rx.try_recv();
  ASSERT_TRUE(sent.ok());
  auto* offer = std::get_if<msg::SdpOffer>(&*sent);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->target_id, "viewer-7");
  EXPECT_EQ(offer->connection_id, std::optional<std::string>("file"));
  EXPECT_NE(offer->sdp.find("m=application"), std::string::npos);
  pc->close();
}

// ---- Listing ----

TEST_F(FileChannelTest, ListingOrderLinksAndFifos) {
  test_support::TempDir dir;
  std::filesystem::create_directory(dir.path / "zeta");
  write_file(dir.path / "b.txt", "bb");
  write_file(dir.path / "A.txt", "a");
  std::filesystem::create_directory_symlink(dir.path / "zeta", dir.path / "link");
  ASSERT_EQ(::mkfifo((dir.path / "pipe").c_str(), 0600), 0);
  // Two second-exact times show the fraction rule on real files.
  struct timespec times[2] = {{1714554187, 0}, {1714554187, 0}};
  ::utimensat(AT_FDCWD, (dir.path / "A.txt").c_str(), times, 0);

  auto entries = host_listing(dir.path.string());
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"zeta", "A.txt", "b.txt", "link", "pipe"}));
  EXPECT_TRUE(entries[0].is_directory);
  EXPECT_EQ(entries[0].size, 0u);
  EXPECT_EQ(entries[1].size, 1u);
  EXPECT_EQ(entries[1].modified_time, "2024-05-01T09:03:07+00:00");
  EXPECT_EQ(entries[1].path, (dir.path / "A.txt").string());
  EXPECT_FALSE(entries[3].is_directory);  // a link to a folder is not a folder
  EXPECT_FALSE(entries[4].is_directory);
  EXPECT_EQ(entries[4].size, 0u);

  // Through the channel, with the request's id; the top level starts at the console user's home.
  const std::string home = ::getpwuid(::geteuid())->pw_dir;
  const std::string top = home == "/" ? ""
                                      : "{\"is_directory\":true,\"modified_time\":null,\"name\":\"" + home +
                                            "\",\"path\":\"" + home + "\",\"size\":0},";
  send("{\"path\":\"" + dir.path.string() + "/zeta\",\"request_id\":\"r1\",\"type\":\"list_directory\"}");
  send("{\"path\":\"\",\"request_id\":\"r2\",\"type\":\"list_directory\"}");
  send("{\"path\":\"" + dir.path.string() + "/missing\",\"type\":\"list_directory\"}");
  send("{\"path\":\"" + dir.path.string() + "/../x\",\"type\":\"list_directory\"}");
  EXPECT_EQ(channel->text_copy(), (std::vector<std::string>{
                                      "{\"entries\":[],\"request_id\":\"r1\",\"type\":\"list_response\"}",
                                      "{\"entries\":[" + top +
                                          "{\"is_directory\":true,\"modified_time\":null,\"name\":\"/\",\"path\":\"/\","
                                          "\"size\":0}],\"request_id\":\"r2\",\"type\":\"list_response\"}",
                                      "{\"entries\":[],\"request_id\":\"\",\"type\":\"list_response\"}",
                                      "{\"entries\":[],\"request_id\":\"\",\"type\":\"list_response\"}",
                                  }));
}

// The top level (the empty path) lists the places to start from: the user's home when it is a
// folder other than the root, then the root.
TEST(TopLevel, TheUsersHomeThenTheRoot) {
  test_support::TempDir dir;
  write_file(dir.path / "file", "x");
  const std::string home = dir.path.string();
  struct Case {
    std::string home;
    std::vector<std::string> listed;
  } cases[] = {
      {home, {home, "/"}},     {"", {"/"}}, {"/", {"/"}}, {"relative", {"/"}}, {home + "/gone", {"/"}},
      {home + "/file", {"/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.home);
    std::vector<std::string> listed;
    for (const auto& e : host_listing("", c.home)) {
      EXPECT_TRUE(e.is_directory);
      EXPECT_EQ(e.name, e.path);
      listed.push_back(e.path);
    }
    EXPECT_EQ(listed, c.listed);
  }
}

// Partial uploads go to the product's temporary folder, not to the one only this system names.
TEST(UploadFolder, TheProductsTemporaryFolder) {
  test_support::ScopedEnv temp("TEMP", std::nullopt), tmp("TMP", "/var/tmp/t"), tmpdir("TMPDIR", "/var/tmp/d");
  EXPECT_EQ(upload_temp_dir(), "/var/tmp/t");
  test_support::ScopedEnv temp2("TEMP", "/var/tmp/e");
  EXPECT_EQ(upload_temp_dir(), "/var/tmp/e");
}

TEST(ModifiedTime, Fractions) {
  EXPECT_EQ(format_modified_time(1714554187, 0), "2024-05-01T09:03:07+00:00");
  EXPECT_EQ(format_modified_time(1714554187, 123000000), "2024-05-01T09:03:07.123+00:00");
  EXPECT_EQ(format_modified_time(1714554187, 123456000), "2024-05-01T09:03:07.123456+00:00");
  EXPECT_EQ(format_modified_time(1714554187, 123456700), "2024-05-01T09:03:07.123456700+00:00");
}

// ---- Downloads ----

// The client's reading of one chunk frame: id, big-endian index, data.
struct ClientChunk {
  std::string id;
  std::uint32_t index;
  std::string data;
};
ClientChunk read_chunk(const std::vector<std::uint8_t>& f) {
  ClientChunk c;
  c.id.assign(f.begin(), f.begin() + 36);
  c.index = (std::uint32_t{f[36]} << 24) | (std::uint32_t{f[37]} << 16) | (std::uint32_t{f[38]} << 8) | f[39];
  c.data.assign(f.begin() + 40, f.end());
  return c;
}

class DownloadTest : public FileChannelTest {
 protected:
  void request(const std::string& path, const std::string& id, const std::string& extra = "") {
    send("{\"remote_path\":\"" + path + "\",\"transfer_id\":\"" + id + "\"" + extra +
         ",\"type\":\"download_request\"}");
  }
  bool ended(const std::string& id) {
    for (const auto& t : channel->text_copy()) {
      if (t.find("\"transfer_id\":\"" + id + "\"") != std::string::npos &&
          (t.find("transfer_complete") != std::string::npos || t.find("transfer_error") != std::string::npos))
        return true;
    }
    return false;
  }
  test_support::TempDir dir;
};

TEST_F(DownloadTest, ChunksAsTheClientReadsThem) {
  for (std::size_t size : {std::size_t{0}, std::size_t{122880}, std::size_t{122881}, std::size_t{3 * 61440 + 5}}) {
    channel = std::make_shared<FakeChannel>();
    const auto path = dir.path / ("f" + std::to_string(size));
    const std::string content = pattern(size);
    write_file(path, content);
    request(path.string(), ID);
    ASSERT_TRUE(eventually([&] { return ended(ID); })) << size;
    ASSERT_TRUE(eventually([&] { return download_count() == 0; }));
    auto texts = channel->text_copy();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "{\"flow_control\":null,\"total_size\":" + std::to_string(size) + ",\"transfer_id\":\"" + ID +
                            "\",\"type\":\"transfer_start\"}");
    EXPECT_EQ(texts[1], "{\"transfer_id\":\"" + ID + "\",\"type\":\"transfer_complete\"}");
    std::string got;
    auto frames = channel->binary_copy();
    EXPECT_EQ(frames.size(), (size + 61439) / 61440) << size;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      auto c = read_chunk(frames[i]);
      EXPECT_EQ(c.id, ID);
      EXPECT_EQ(c.index, i);
      got += c.data;
    }
    EXPECT_EQ(got, content) << size;
  }
  // The 122,881-byte file's last chunk holds one byte.
}

TEST_F(DownloadTest, RefusalsAndErrors) {
  write_file(dir.path / "a", "x");
  std::filesystem::create_directory(dir.path / "d");
  ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0600), 0);
  request((dir.path / "a").string(), "not-an-id");
  request("relative/a", ID);
  ASSERT_TRUE(eventually([&] { return ended(ID); }));
  request((dir.path / "d" / ".." / "a").string(), ID2);
  ASSERT_TRUE(eventually([&] { return ended(ID2); }));
  const std::string id3 = id_n(3), id4 = id_n(4), id5 = id_n(5);
  request((dir.path / "d").string(), id3);
  request((dir.path / "fifo").string(), id4);
  request((dir.path / "missing").string(), id5);
  ASSERT_TRUE(eventually([&] { return ended(id3) && ended(id4) && ended(id5); }));
  auto t = channel->text_copy();
  auto err = [](const std::string& id, const std::string& e) {
    return "{\"error\":\"" + e + "\",\"transfer_id\":\"" + id + "\",\"type\":\"transfer_error\"}";
  };
  EXPECT_TRUE(channel->has_text(err("not-an-id", "too many active, duplicate, or invalid downloads")));
  EXPECT_TRUE(channel->has_text(err(ID, "invalid transfer id or path")));
  EXPECT_TRUE(channel->has_text(err(ID2, "invalid transfer id or path")));
  EXPECT_TRUE(channel->has_text(err(id3, "Is a directory (os error 21)")));
  EXPECT_TRUE(channel->has_text(err(id4, "file is not regular or exceeds the transfer limit")));
  EXPECT_TRUE(channel->has_text(err(id5, "No such file or directory (os error 2)")));
  EXPECT_EQ(channel->binary_count(), 0u);
}

TEST_F(DownloadTest, WindowStopsAfter18ChunksAndTimesOutAt120s) {
  write_file(dir.path / "big", pattern(4u << 20));
  base::PausedClock clock;
  logging::ScopedCapture capture{"warn"};
  // Window 0 is raised to 1 MiB.
  request((dir.path / "big").string(), ID, ",\"disk_ack_window_bytes\":0");
  ASSERT_TRUE(eventually([&] { return channel->binary_count() == 18; }));
  runtime::testing::settle(rt);
  EXPECT_EQ(channel->binary_count(), 18u);
  EXPECT_EQ(
      channel->text_copy()[0],
      "{\"flow_control\":{\"ack_message\":\"download_disk_ack\",\"type\":\"disk_ack_window\",\"window_bytes\":1048576},"
      "\"total_size\":4194304,\"transfer_id\":\"" +
          ID + "\",\"type\":\"transfer_start\"}");

  // An ACK above what was sent is refused and releases nothing; one of exactly the sent bytes
  // lets the sender go on by one window.
  send("{\"transfer_id\":\"" + ID + "\",\"type\":\"download_disk_ack\",\"written_bytes\":1105921}");
  EXPECT_EQ(capture.short_lines(), (std::vector<std::string>{"WARN " + T + "Rejected invalid disk ACK for " + ID +
                                                             ": 1105921 > sent 1105920"}));
  // Another viewer's ACK finds nothing.
  send("{\"transfer_id\":\"" + ID + "\",\"type\":\"download_disk_ack\",\"written_bytes\":1105920}", ctx("V2"));
  runtime::testing::settle(rt);
  EXPECT_EQ(channel->binary_count(), 18u);
  send("{\"transfer_id\":\"" + ID + "\",\"type\":\"download_disk_ack\",\"written_bytes\":1105920}");
  ASSERT_TRUE(eventually([&] { return channel->binary_count() == 36; }));

  runtime::testing::advance(rt, 119s);
  EXPECT_FALSE(ended(ID));
  runtime::testing::advance(rt, 1s);
  ASSERT_TRUE(eventually([&] { return ended(ID); }));
  EXPECT_EQ(channel->text_copy().back(),
            "{\"error\":\"receiver disk ACK timed out\",\"transfer_id\":\"" + ID + "\",\"type\":\"transfer_error\"}");
  ASSERT_TRUE(eventually([&] { return download_count() == 0; }));
}

TEST_F(DownloadTest, FifthDownloadRefusedHostWideAndCancelStopsOne) {
  write_file(dir.path / "big", pattern(4u << 20));
  for (int i = 1; i <= 4; ++i) {
    auto c = ctx(i % 2 ? "V1" : "V2");
    send("{\"disk_ack_window_bytes\":1,\"remote_path\":\"" + (dir.path / "big").string() + "\",\"transfer_id\":\"" +
             id_n(i) + "\",\"type\":\"download_request\"}",
         c);
  }
  EXPECT_EQ(download_count(), 4u);
  request((dir.path / "big").string(), id_n(5));
  EXPECT_TRUE(channel->has_text("{\"error\":\"too many active, duplicate, or invalid downloads\",\"transfer_id\":\"" +
                                id_n(5) + "\",\"type\":\"transfer_error\"}"));
  ASSERT_TRUE(eventually([&] { return channel->binary_count() == 4 * 18; }));
  // cancel_transfer of another viewer's download does nothing; the owner's stops it.
  send("{\"transfer_id\":\"" + id_n(2) + "\",\"type\":\"cancel_transfer\"}", ctx("V1"));
  EXPECT_EQ(download_count(), 4u);
  send("{\"transfer_id\":\"" + id_n(2) + "\",\"type\":\"cancel_transfer\"}", ctx("V2"));
  EXPECT_EQ(download_count(), 3u);
  runtime::testing::settle(rt);
  std::size_t of_two = 0;
  for (const auto& f : channel->binary_copy()) of_two += read_chunk(f).id == id_n(2);
  EXPECT_EQ(of_two, 18u);  // stopped at its next chunk, not released to stream on
}

TEST_F(DownloadTest, BufferedWaitEndsWhenTheChannelCloses) {
  write_file(dir.path / "f", pattern(200000));
  channel->buffered = 9u << 20;
  request((dir.path / "f").string(), ID);
  ASSERT_TRUE(eventually([&] { return channel->binary_count() == 1; }));
  channel->open = false;
  ASSERT_TRUE(eventually([&] { return download_count() == 0; }));
  EXPECT_EQ(channel->binary_count(), 1u);
}

TEST_F(DownloadTest, BufferedWaitTimesOutWithoutProgress) {
  write_file(dir.path / "f", pattern(200000));
  base::PausedClock clock;
  channel->buffered = 9u << 20;
  request((dir.path / "f").string(), ID);
  ASSERT_TRUE(eventually([&] { return channel->binary_count() == 1; }));
  runtime::testing::settle(rt);
  // One jump: the 2 ms polls see 121 s without progress at their next look.
  clock.advance(121s);
  ASSERT_TRUE(eventually([&] { return ended(ID); }));
  EXPECT_TRUE(channel->has_text("{\"error\":\"file channel stalled\",\"transfer_id\":\"" + ID +
                                "\",\"type\":\"transfer_error\"}"));
}

// ---- Uploads ----

class UploadTest : public FileChannelTest {
 protected:
  std::string start(const std::string& id, const std::string& name, const std::string& dir_path, std::uint64_t size) {
    return "{\"file_name\":\"" + name + "\",\"file_size\":" + std::to_string(size) + ",\"remote_path\":\"" + dir_path +
           "\",\"transfer_id\":\"" + id + "\",\"type\":\"upload_start\"}";
  }
  std::string complete(const std::string& id) {
    return "{\"transfer_id\":\"" + id + "\",\"type\":\"upload_complete\"}";
  }
  std::string error(const std::string& id, const std::string& e) {
    return "{\"error\":\"" + e + "\",\"transfer_id\":\"" + id + "\",\"type\":\"transfer_error\"}";
  }
  std::filesystem::path partial(const std::string& id) { return dir.path / (".velmora_upload_" + id + ".part"); }
  test_support::TempDir dir;
};

TEST_F(UploadTest, NameAndDirectoryRules) {
  const std::string d = dir.path.string();
  struct Case {
    std::string start;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {start(ID, "a/b.txt", d, 1), error(ID, "invalid file name")},
      {start(ID, "..", d, 1), error(ID, "invalid file name")},
      {start(ID, std::string(256, 'n'), d, 1), error(ID, "invalid file name")},
      {start(ID, "ok", "relative", 1), error(ID, "invalid transfer id, path, or file size")},
      {start(ID, "ok", d + "/../x", 1), error(ID, "invalid transfer id, path, or file size")},
      {start("bad", "ok", d, 1), error("bad", "invalid transfer id, path, or file size")},
      {start(ID, "ok", d, 17592186044417ull), error(ID, "invalid transfer id, path, or file size")},
      {start(ID, "ok", d + "/missing", 1), error(ID, "No such file or directory (os error 2)")},
  };
  for (const auto& c : cases) {
    channel = std::make_shared<FakeChannel>();
    send(c.start);
    EXPECT_EQ(channel->text_copy(), std::vector<std::string>{c.reply}) << c.start;
  }
  EXPECT_EQ(upload_count(), 0u);
  // A trailing separator is dropped; the largest size is accepted.
  channel = std::make_shared<FakeChannel>();
  send(start(ID, "ok.txt/", d, 17592186044416ull));
  EXPECT_EQ(channel->text_copy(), std::vector<std::string>{"{\"total_size\":17592186044416,\"transfer_id\":\"" + ID +
                                                           "\",\"type\":\"transfer_start\"}"});
  // The same id again, and a desktop upload with it, are refused.
  send(start(ID, "ok.txt", d, 1));
  EXPECT_EQ(channel->text_copy().back(), error(ID, "too many active or duplicate uploads"));
}

TEST_F(UploadTest, ReplacesAnExistingTargetAtomically) {
  write_file(dir.path / "t.txt", "old content");
  struct stat before {};
  ::stat((dir.path / "t.txt").c_str(), &before);
  send(start(ID, "t.txt", dir.path.string(), 12));
  send(chunk(ID, "hello "));
  send(chunk(ID, "world!"));
  send(complete(ID));
  EXPECT_EQ(channel->text_copy().back(), "{\"transfer_id\":\"" + ID + "\",\"type\":\"transfer_complete\"}");
  EXPECT_EQ(read_file(dir.path / "t.txt"), "hello world!");
  struct stat after {};
  ::stat((dir.path / "t.txt").c_str(), &after);
  EXPECT_NE(before.st_ino, after.st_ino);  // renamed over, not rewritten in place
  EXPECT_FALSE(std::filesystem::exists(partial(ID)));
  EXPECT_EQ(upload_count(), 0u);
}

TEST_F(UploadTest, OversizeChunkAbortsAndIncompleteUploadFails) {
  logging::ScopedCapture capture{"warn"};
  send(start(ID, "a.bin", dir.path.string(), 4));
  ASSERT_TRUE(std::filesystem::exists(partial(ID)));
  send(chunk(ID, "12345"));
  EXPECT_EQ(channel->text_copy().back(), error(ID, "chunk exceeds declared upload size"));
  EXPECT_FALSE(std::filesystem::exists(partial(ID)));
  EXPECT_EQ(
      count_equal(capture.short_lines(), "WARN " + T + "Aborted upload " + ID + ": chunk exceeds declared upload size"),
      1u);
  const auto replies = channel->text_copy().size();
  send(chunk(ID, "1"));
  send(complete(ID));
  EXPECT_EQ(channel->text_copy().size(), replies);  // later chunks and the completion are ignored

  send(start(ID2, "b.bin", dir.path.string(), 12));
  send(chunk(ID2, "0123456789"));
  send(complete(ID2));
  EXPECT_EQ(channel->text_copy().back(), error(ID2, "incomplete upload: received 10 of 12 bytes"));
  EXPECT_FALSE(std::filesystem::exists(partial(ID2)));
  EXPECT_FALSE(std::filesystem::exists(dir.path / "b.bin"));
}

TEST_F(UploadTest, ChunksOfAnotherViewerAndStalePartials) {
  send(start(ID, "a.bin", dir.path.string(), 3));
  send(chunk(ID, "abc"), ctx("V2"));
  send(complete(ID), ctx("V2"));
  EXPECT_EQ(channel->text_copy().size(), 1u);
  EXPECT_EQ(upload_count(), 1u);
  // A stale partial of the same name makes a start fail with the system's text.
  write_file(partial(ID2), "stale");
  send(start(ID2, "b.bin", dir.path.string(), 3));
  EXPECT_EQ(channel->text_copy().back(), error(ID2, "File exists (os error 17)"));
}

TEST_F(UploadTest, ChannelCloseCleansOnlyItsOwnTransfers) {
  write_file(dir.path / "big", pattern(4u << 20));
  send(start(ID, "a.bin", dir.path.string(), 10), ctx("V1", 1));
  send(start(ID2, "b.bin", dir.path.string(), 10), ctx("V1", 2));
  send("{\"disk_ack_window_bytes\":1,\"remote_path\":\"" + (dir.path / "big").string() + "\",\"transfer_id\":\"" +
           id_n(7) + "\",\"type\":\"download_request\"}",
       ctx("V1", 2));
  send("{\"disk_ack_window_bytes\":1,\"remote_path\":\"" + (dir.path / "big").string() + "\",\"transfer_id\":\"" +
           id_n(8) + "\",\"type\":\"download_request\"}",
       ctx("V1", 1));
  rt.block_on(cleanup_channel_transfers(uploads, downloads, "V1", 2, files));
  EXPECT_TRUE(std::filesystem::exists(partial(ID)));
  EXPECT_FALSE(std::filesystem::exists(partial(ID2)));
  EXPECT_EQ(upload_count(), 1u);
  EXPECT_EQ(download_count(), 1u);
  rt.block_on(cleanup_channel_transfers(uploads, downloads, "V1", 1, files));
  EXPECT_EQ(upload_count(), 0u);
  EXPECT_EQ(download_count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(partial(ID)));
}

TEST_F(UploadTest, CancelTransferRemovesTheUploadAndItsPartial) {
  send(start(ID, "a.bin", dir.path.string(), 10));
  send("{\"transfer_id\":\"" + ID + "\",\"type\":\"cancel_transfer\"}", ctx("V2"));
  EXPECT_TRUE(std::filesystem::exists(partial(ID)));
  send("{\"transfer_id\":\"" + ID + "\",\"type\":\"cancel_transfer\"}");
  EXPECT_FALSE(std::filesystem::exists(partial(ID)));
  EXPECT_EQ(upload_count(), 0u);
}

// Every way an upload can end without its file in place removes the staged file: a move that
// fails (the target is a folder) and a flush that fails (the folder's file system cannot write
// its blocks back), each answered with the error.
TEST_F(UploadTest, FailedMoveOrFlushRemovesTheStagedFile) {
  logging::ScopedCapture capture{"info"};
  std::filesystem::create_directories(dir.path / "taken" / "inside");
  send(start(ID, "taken", dir.path.string(), 3));
  send(chunk(ID, "abc"));
  send(complete(ID));
  const auto last = channel->text_copy().back();
  EXPECT_EQ(last.rfind("{\"error\":\"move failed (", 0), 0u) << last;
  EXPECT_FALSE(std::filesystem::exists(partial(ID)));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path / "taken" / "inside"));

  test_support::LoopFileSystem fs({.size_mib = 64, .backing_mib = 4});
  if (!fs.error().empty()) GTEST_SKIP() << "no file system that fails its flush: " << fs.error();
  constexpr std::size_t kChunks = 128;  // 8 MiB: more than the backing store holds
  send(start(ID2, "big.bin", fs.path().string(), kChunks * kMaxUploadChunkBytes));
  const std::string body(kMaxUploadChunkBytes, 'q');
  for (std::size_t i = 0; i < kChunks; ++i) send(chunk(ID2, body));
  send(complete(ID2));
  const auto flushed = channel->text_copy().back();
  EXPECT_EQ(flushed.rfind("{\"error\":\"sync failed: ", 0), 0u) << flushed;
  EXPECT_FALSE(std::filesystem::exists(fs.path() / (".velmora_upload_" + ID2 + ".part")));
  EXPECT_FALSE(std::filesystem::exists(fs.path() / "big.bin"));
  EXPECT_EQ(count_equal(capture.short_lines(), "INFO " + T + "Upload complete: " + (fs.path() / "big.bin").string()),
            0u);
}

// A staged file the user can no longer remove is reported, not dropped.
TEST_F(UploadTest, AFailedRemovalIsLogged) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as nobody";
  logging::ScopedCapture capture{"warn"};
  set_console_uid(65534);
  ::chmod(dir.path.c_str(), 0777);
  send(start(ID, "a.bin", dir.path.string(), 10));
  ASSERT_TRUE(std::filesystem::exists(partial(ID)));
  ::chmod(dir.path.c_str(), 0755);  // nobody may no longer unlink in it
  send("{\"transfer_id\":\"" + ID + "\",\"type\":\"cancel_transfer\"}");
  EXPECT_EQ(upload_count(), 0u);
  EXPECT_EQ(count_equal(capture.short_lines(), "WARN " + T + "Failed to remove partial upload " + partial(ID).string() +
                                                   ": Permission denied (os error 13)"),
            1u);
}

// ---- The console user's rights ----

TEST_F(UploadTest, NoConsoleUserRefusesFileWork) {
  set_console_uid(std::nullopt);
  write_file(dir.path / "a", "x");
  send(start(ID, "a.bin", dir.path.string(), 1));
  EXPECT_EQ(channel->text_copy().back(), error(ID, "no console user"));
  send("{\"remote_path\":\"" + (dir.path / "a").string() + "\",\"transfer_id\":\"" + ID2 +
       "\",\"type\":\"download_request\"}");
  ASSERT_TRUE(eventually([&] { return channel->has_text(error(ID2, "no console user")); }));
  // A listing is refused with the reason, not answered as an empty folder.
  send("{\"path\":\"" + dir.path.string() + "\",\"request_id\":\"r1\",\"type\":\"list_directory\"}");
  ASSERT_TRUE(eventually(
      [&] { return channel->has_text("{\"error\":\"no console user\",\"request_id\":\"r1\",\"type\":\"error\"}"); }));
}

TEST_F(UploadTest, FilesTheConsoleUserMayNotTouch) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as nobody";
  set_console_uid(65534);
  ::chmod(dir.path.c_str(), 0755);  // nobody may enter and read, not write
  write_file(dir.path / "secret", "s");
  ::chmod((dir.path / "secret").c_str(), 0600);
  write_file(dir.path / "public", "p");
  ::chmod((dir.path / "public").c_str(), 0644);
  send("{\"remote_path\":\"" + (dir.path / "secret").string() + "\",\"transfer_id\":\"" + ID +
       "\",\"type\":\"download_request\"}");
  ASSERT_TRUE(eventually([&] { return channel->has_text(error(ID, "Permission denied (os error 13)")); }));
  send("{\"remote_path\":\"" + (dir.path / "public").string() + "\",\"transfer_id\":\"" + ID2 +
       "\",\"type\":\"download_request\"}");
  ASSERT_TRUE(eventually(
      [&] { return channel->has_text("{\"transfer_id\":\"" + ID2 + "\",\"type\":\"transfer_complete\"}"); }));
  send(start(id_n(9), "new.txt", dir.path.string(), 1));
  EXPECT_EQ(channel->text_copy().back(), error(id_n(9), "Permission denied (os error 13)"));
}

TEST_F(FileChannelTest, DesktopUploadLandsOnTheConsoleUsersDesktop) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a user";
  ScratchUser user;
  if (!user.ok()) GTEST_SKIP() << "useradd unavailable";
  auto who = user.identity();
  ASSERT_TRUE(who.ok()) << who.error();
  set_console_uid(who->uid);
  test_support::TempDir tmp;
  ::chmod(tmp.path.c_str(), 01777);
  test_support::ScopedEnv tmpdir("TMPDIR", tmp.path.string());

  send("{\"file_name\":\"note.txt\",\"file_size\":5,\"request_id\":\"" + ID + "\",\"type\":\"desktop_upload_start\"}");
  EXPECT_EQ(channel->text_copy().back(), "{\"request_id\":\"" + ID + "\",\"type\":\"desktop_upload_ready\"}");
  send(chunk(ID, "hello"));
  send("{\"request_id\":\"" + ID + "\",\"type\":\"desktop_upload_done\"}");
  EXPECT_EQ(channel->text_copy().back(), "{\"request_id\":\"" + ID + "\",\"type\":\"desktop_upload_complete\"}");
  const auto target = who->home / "Desktop" / "note.txt";
  EXPECT_EQ(read_file(target), "hello");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, who->uid);
  struct stat desk {};
  ASSERT_EQ(::stat((who->home / "Desktop").c_str(), &desk), 0);
  EXPECT_EQ(desk.st_uid, who->uid);
  EXPECT_FALSE(std::filesystem::exists(tmp.path / ("velmora_upload_" + ID + ".part")));

  // Short by one byte: the partial goes and the viewer hears why.
  send("{\"file_name\":\"n2.txt\",\"file_size\":5,\"request_id\":\"" + ID2 + "\",\"type\":\"desktop_upload_start\"}");
  send(chunk(ID2, "hell"));
  send("{\"request_id\":\"" + ID2 + "\",\"type\":\"desktop_upload_done\"}");
  EXPECT_EQ(channel->text_copy().back(), "{\"error\":\"incomplete: received 4 of 5 bytes\",\"request_id\":\"" + ID2 +
                                             "\",\"type\":\"desktop_upload_error\"}");
  EXPECT_FALSE(std::filesystem::exists(who->home / "Desktop" / "n2.txt"));
}

}  // namespace
}  // namespace file_transfer::testing
