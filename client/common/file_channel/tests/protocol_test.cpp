// The file channel's requests, checks and replies as both hosts take and send them.

#include <gtest/gtest.h>

#include <limits>

#include "file_channel/disk.h"
#include "file_channel/protocol.h"
#include "messages/json.h"

namespace file_channel {
namespace {

messages::Value json(std::string_view text) {
  auto v = messages::parse_json_value(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : messages::Value();
}

const std::string ID = "6f1c2a4e-93b0-4d5e-8a71-0c2f3e4d5a6b";

TEST(FileRequest, ReadsEachKindAndOnlyMembersOfTheirType) {
  const std::vector<std::pair<std::string, RequestKind>> kinds = {
      {"upload_start", RequestKind::upload_start},
      {"desktop_upload_chunk", RequestKind::desktop_upload_chunk},
      {"download_disk_ack", RequestKind::download_disk_ack},
      {"delete", RequestKind::remove},
      {"rename", RequestKind::rename},
      {"Upload_start", RequestKind::unknown},
      {"", RequestKind::unknown},
  };
  for (const auto& [type, kind] : kinds) {
    Request r = read_request(json(R"({"type":")" + type + R"("})"));
    EXPECT_EQ(r.kind, kind) << type;
    EXPECT_EQ(r.type, type);
  }
  EXPECT_EQ(read_request(json(R"({"type":7})")).kind, RequestKind::unknown);
  EXPECT_EQ(read_request(json(R"(["upload_start"])")).kind, RequestKind::unknown);

  Request r = read_request(
      json(R"({"type":"upload_start","transfer_id":"t","file_name":"a.txt","remote_path":"/d","file_size":12,)"
           R"("request_id":5,"path":null,"written_bytes":-1,"disk_ack_window_bytes":1,"recursive":"true"})"));
  EXPECT_EQ(r.transfer_id, "t");
  EXPECT_EQ(r.file_name, "a.txt");
  EXPECT_EQ(r.remote_path, "/d");
  EXPECT_EQ(r.file_size, 12u);
  EXPECT_EQ(r.request_id, std::nullopt);
  EXPECT_EQ(r.path, std::nullopt);
  EXPECT_EQ(r.written_bytes, std::nullopt);
  EXPECT_EQ(r.disk_ack_window, kMinDiskAckWindow);
  EXPECT_FALSE(r.recursive);
  EXPECT_TRUE(read_request(json(R"({"type":"delete","recursive":true})")).recursive);
  EXPECT_EQ(read_request(json(R"({"file_size":-3})")).file_size, std::nullopt);
  EXPECT_EQ(read_request(json(R"({"file_size":1.5})")).file_size, std::nullopt);
}

TEST(FileRequest, TheDiskAckWindow) {
  auto w = [](const std::string& text) { return disk_ack_window(json("{\"w\":" + text + "}").find("w")); };
  EXPECT_EQ(w("1"), 1048576u);
  EXPECT_EQ(w("1048577"), 1048577u);
  EXPECT_EQ(w("100000000"), 67108864u);
  EXPECT_EQ(w("-5"), std::nullopt);
  EXPECT_EQ(w("2.5"), std::nullopt);
  EXPECT_EQ(w("5.0"), std::nullopt);
  EXPECT_EQ(w("\"7\""), std::nullopt);
}

TEST(FileRequest, UploadStartByEachHostsNameRule) {
  using V = UploadCheck;
  const std::string n256(256, 'n');
  struct Case {
    std::string name;
    std::optional<std::string> folder;
    std::optional<std::uint64_t> size;
    V bare;           // the host service's rule
    V no_separators;  // the in-app host's rule
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"a.txt", "/d", 3, V::ok, V::ok, "a.txt"},
      {"a.txt/", "/d", 3, V::ok, V::bad_name, "a.txt"},
      {"a\\b", "/d", 3, V::ok, V::bad_name, "a\\b"},
      {n256, "/d", 3, V::bad_name, V::ok, n256},
      {"..", "/d", 3, V::bad_name, V::bad_name, ""},
      {"", "/d", 3, V::bad_name, V::bad_name, ""},
      {std::string("a\0b", 3), "/d", 3, V::bad_name, V::bad_name, ""},
      {"a.txt", "d", 3, V::bad_request, V::bad_request, ""},
      {"a.txt", "/d/../e", 3, V::bad_request, V::bad_request, ""},
      {"a.txt", std::nullopt, 3, V::ok, V::ok, "a.txt"},  // onto the Desktop: no folder
      {"a.txt", "/d", std::nullopt, V::bad_request, V::bad_request, ""},
      {"a.txt", "/d", kMaxTransferBytes, V::ok, V::ok, "a.txt"},
      {"a.txt", "/d", kMaxTransferBytes + 1, V::bad_request, V::bad_request, ""},
  };
  for (const auto& c : cases) {
    const std::optional<std::string_view> folder = c.folder ? std::optional<std::string_view>(*c.folder) : std::nullopt;
    auto bare = check_upload_start(ID, c.name, folder, c.size, NameRule::bare);
    auto plain = check_upload_start(ID, c.name, folder, c.size, NameRule::no_separators);
    EXPECT_EQ(bare.verdict, c.bare) << c.name << " in " << c.folder.value_or("Desktop");
    EXPECT_EQ(plain.verdict, c.no_separators) << c.name << " in " << c.folder.value_or("Desktop");
    if (c.bare == V::ok) {
      EXPECT_EQ(bare.name, c.stored);
    }
  }
  EXPECT_EQ(check_upload_start("not-an-id", "a.txt", "/d", 3, NameRule::bare).verdict, V::bad_request);
  EXPECT_EQ(check_upload_start("not-an-id", "..", "/d", 3, NameRule::bare).verdict, V::bad_name);  // the name first
  EXPECT_TRUE(valid_download(ID, "/a/b"));
  EXPECT_FALSE(valid_download(ID, "a/b"));
  EXPECT_FALSE(valid_download(ID.substr(1), "/a/b"));
}

TEST(FileRequest, RoomForOneMoreTransfer) {
  EXPECT_EQ(room_for(0, false), Room::free);
  EXPECT_EQ(room_for(kMaxTransfers - 1, false), Room::free);
  EXPECT_EQ(room_for(kMaxTransfers, false), Room::full);
  EXPECT_EQ(room_for(1, true), Room::duplicate);
  EXPECT_EQ(room_for(kMaxTransfers, true), Room::duplicate);
}

TEST(FileRequest, ChunksCountUpToTheDeclaredSizeInOrderWhenNumbered) {
  UploadCount numbered{.declared = 10};
  EXPECT_EQ(take_chunk(numbered, 0, 4), ChunkCheck::take);
  EXPECT_EQ(take_chunk(numbered, 2, 1), ChunkCheck::out_of_order);
  EXPECT_EQ(take_chunk(numbered, 1, 7), ChunkCheck::too_large);
  EXPECT_EQ(take_chunk(numbered, 1, 6), ChunkCheck::take);
  EXPECT_EQ(numbered.received, 10u);
  EXPECT_EQ(numbered.next_index, 2u);
  EXPECT_TRUE(numbered.complete());
  EXPECT_EQ(take_chunk(numbered, 2, 1), ChunkCheck::too_large);
  EXPECT_EQ(take_chunk(numbered, 2, 0), ChunkCheck::take);  // an empty chunk fits any count

  // Unnumbered, near the top of the range: no sum may wrap past the declared size.
  UploadCount big{.declared = kMaxTransferBytes, .received = kMaxTransferBytes - 1};
  EXPECT_EQ(take_chunk(big, std::nullopt, std::numeric_limits<std::size_t>::max()), ChunkCheck::too_large);
  EXPECT_EQ(take_chunk(big, std::nullopt, 2), ChunkCheck::too_large);
  EXPECT_EQ(take_chunk(big, 99, 1), ChunkCheck::out_of_order);
  EXPECT_EQ(take_chunk(big, std::nullopt, 1), ChunkCheck::take);
  const UploadCount short_by_one{.declared = 3, .received = 2};
  EXPECT_FALSE(short_by_one.complete());
}

TEST(FileReply, TheMessagesBothHostsSend) {
  const std::vector<std::pair<messages::Value, std::string>> cases = {
      {transfer_start("t1", 5), R"({"total_size":5,"transfer_id":"t1","type":"transfer_start"})"},
      {download_start("t1", 0, std::nullopt),
       R"({"flow_control":null,"total_size":0,"transfer_id":"t1","type":"transfer_start"})"},
      {download_start("t1", 9, 1u << 20),
       R"({"flow_control":{"ack_message":"download_disk_ack","type":"disk_ack_window","window_bytes":1048576},)"
       R"("total_size":9,"transfer_id":"t1","type":"transfer_start"})"},
      {transfer_complete("t1"), R"({"transfer_id":"t1","type":"transfer_complete"})"},
      {transfer_error("t1", "no \"way\""), R"({"error":"no \"way\"","transfer_id":"t1","type":"transfer_error"})"},
      {desktop_upload_ready("r"), R"({"request_id":"r","type":"desktop_upload_ready"})"},
      {desktop_upload_complete("r"), R"({"request_id":"r","type":"desktop_upload_complete"})"},
      {desktop_upload_error("r", "e"), R"({"error":"e","request_id":"r","type":"desktop_upload_error"})"},
      {request_error("r", "e"), R"({"error":"e","request_id":"r","type":"error"})"},
      {list_response("r", {}), R"({"entries":[],"request_id":"r","type":"list_response"})"},
      {file_peer_status("unavailable"), R"({"connection_id":"file","state":"unavailable","type":"file_peer_status"})"},
      {tcp_transfer_refused("e"), R"({"error":"e","type":"tcp_transfer_info"})"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(messages::to_json(value), text);
}

// What the viewer writes is what the hosts read, byte for byte as it has always been sent.
TEST(FileRoundTrip, ViewerRequestsAsTheHostsReadThem) {
  struct Case {
    std::string written, text;
    RequestKind kind;
    Request want;  // the members the host should see; kind and type are checked apart
  };
  auto req = [](auto&& fill) {
    Request r;
    fill(r);
    return r;
  };
  const std::vector<Case> cases = {
      {list_directory("r1", "/home/a b"), R"({"type":"list_directory","request_id":"r1","path":"/home/a b"})",
       RequestKind::list_directory, req([](Request& r) {
         r.request_id = "r1";
         r.path = "/home/a b";
       })},
      {upload_start(ID, "ü \"q\".txt", "C:\\Users", 12),
       R"({"type":"upload_start","transfer_id":")" + ID +
           R"(","file_name":"ü \"q\".txt","remote_path":"C:\\Users","file_size":12})",
       RequestKind::upload_start, req([](Request& r) {
         r.transfer_id = ID;
         r.file_name = "ü \"q\".txt";
         r.remote_path = "C:\\Users";
         r.file_size = 12;
       })},
      {upload_complete(ID), R"({"type":"upload_complete","transfer_id":")" + ID + R"("})", RequestKind::upload_complete,
       req([](Request& r) { r.transfer_id = ID; })},
      {desktop_upload_start("r2", "a.txt", 0),
       R"({"type":"desktop_upload_start","request_id":"r2","file_name":"a.txt","file_size":0})",
       RequestKind::desktop_upload_start, req([](Request& r) {
         r.request_id = "r2";
         r.file_name = "a.txt";
         r.file_size = 0;
       })},
      {desktop_upload_done("r2", 7), R"({"type":"desktop_upload_done","request_id":"r2","total_size":7})",
       RequestKind::desktop_upload_done, req([](Request& r) { r.request_id = "r2"; })},
      {download_request(ID, "/srv/f", "/tmp/f", 67108864),
       R"({"type":"download_request","transfer_id":")" + ID +
           R"(","remote_path":"/srv/f","local_path":"/tmp/f","disk_ack_window_bytes":67108864})",
       RequestKind::download_request, req([](Request& r) {
         r.transfer_id = ID;
         r.remote_path = "/srv/f";
         r.disk_ack_window = kMaxDiskAckWindow;
       })},
      {download_disk_ack(ID, 1048576),
       R"({"type":"download_disk_ack","transfer_id":")" + ID + R"(","written_bytes":1048576})",
       RequestKind::download_disk_ack, req([](Request& r) {
         r.transfer_id = ID;
         r.written_bytes = 1048576;
       })},
      {cancel_transfer(ID), R"({"type":"cancel_transfer","transfer_id":")" + ID + R"("})", RequestKind::cancel_transfer,
       req([](Request& r) { r.transfer_id = ID; })},
      {tcp_transfer_info_request(), R"({"type":"tcp_transfer_info"})", RequestKind::tcp_transfer_info, Request{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.written, c.text);
    Request r = read_request(json(c.written));
    EXPECT_EQ(r.kind, c.kind) << c.text;
    EXPECT_EQ(r.request_id, c.want.request_id) << c.text;
    EXPECT_EQ(r.transfer_id, c.want.transfer_id) << c.text;
    EXPECT_EQ(r.file_name, c.want.file_name) << c.text;
    EXPECT_EQ(r.remote_path, c.want.remote_path) << c.text;
    EXPECT_EQ(r.path, c.want.path) << c.text;
    EXPECT_EQ(r.file_size, c.want.file_size) << c.text;
    EXPECT_EQ(r.written_bytes, c.want.written_bytes) << c.text;
    EXPECT_EQ(r.disk_ack_window, c.want.disk_ack_window) << c.text;
  }
}

TEST(FileRoundTrip, HostRepliesAsTheViewerReadsThem) {
  struct Case {
    messages::Value sent;
    ReplyKind kind;
    std::string request_id, transfer_id, state;
    std::optional<std::string> error;
    std::int64_t total_size;
  };
  const std::vector<Case> cases = {
      {transfer_start(ID, 5), ReplyKind::transfer_start, "", ID, "", std::nullopt, 5},
      {download_start(ID, 9, 1u << 20), ReplyKind::transfer_start, "", ID, "", std::nullopt, 9},
      {download_start(ID, kMaxTransferBytes, std::nullopt), ReplyKind::transfer_start, "", ID, "", std::nullopt,
       static_cast<std::int64_t>(kMaxTransferBytes)},
      {transfer_complete(ID), ReplyKind::transfer_complete, "", ID, "", std::nullopt, 0},
      {transfer_error(ID, "no \"way\""), ReplyKind::transfer_error, "", ID, "", "no \"way\"", 0},
      {desktop_upload_ready("r"), ReplyKind::desktop_upload_ready, "r", "", "", std::nullopt, 0},
      {desktop_upload_complete("r"), ReplyKind::desktop_upload_complete, "r", "", "", std::nullopt, 0},
      {desktop_upload_error("r", "e"), ReplyKind::desktop_upload_error, "r", "", "", "e", 0},
      {request_error("r", "Access denied"), ReplyKind::error, "r", "", "", "Access denied", 0},
      {file_peer_status("unavailable"), ReplyKind::file_peer_status, "", "", "unavailable", std::nullopt, 0},
      {tcp_transfer_refused("e"), ReplyKind::tcp_transfer_info, "", "", "", "e", 0},
  };
  for (const auto& c : cases) {
    const std::string text = messages::to_json(c.sent);
    Reply r = read_reply(json(text));
    EXPECT_EQ(r.kind, c.kind) << text;
    EXPECT_EQ(r.request_id, c.request_id) << text;
    EXPECT_EQ(r.transfer_id, c.transfer_id) << text;
    EXPECT_EQ(r.state, c.state) << text;
    EXPECT_EQ(r.error, c.error) << text;
    EXPECT_EQ(r.total_size, c.total_size) << text;
  }

  streaming::FileListEntry dir{"docs", "/home/docs", true, 0, std::nullopt};
  streaming::FileListEntry file{"a.txt", "/home/a.txt", false, 42, streaming::format_modified_time(0, 500000000)};
  Reply listed = read_reply(json(messages::to_json(list_response("r", {dir, file}))));
  EXPECT_EQ(listed.kind, ReplyKind::list_response);
  EXPECT_EQ(listed.request_id, "r");
  ASSERT_EQ(listed.entries.size(), 2u);
  EXPECT_EQ(listed.entries[0].name, "docs");
  EXPECT_EQ(listed.entries[0].path, "/home/docs");
  EXPECT_TRUE(listed.entries[0].is_directory);
  EXPECT_EQ(listed.entries[0].modified_time, std::nullopt);
  EXPECT_EQ(listed.entries[1].size, 42);
  EXPECT_FALSE(listed.entries[1].is_directory);
  EXPECT_EQ(listed.entries[1].modified_time, file.modified_time);
}

// The viewer has always read a host's replies leniently; a host that bends the form is read the same.
TEST(FileReply, TheViewerReadsOddMembersAsItAlwaysHas) {
  const std::vector<std::pair<std::string, std::int64_t>> sizes = {
      {"3", 3},
      {"3.0", 3},
      {"-2", -2},
      {"2.5", 0},
      {"\"5\"", 0},
      {"null", 0},
      {"18446744073709551615", 0},
      {"9223372036854775807", 9223372036854775807},
      {"1e300", 0},
  };
  for (const auto& [size, want] : sizes)
    EXPECT_EQ(read_reply(json(R"({"type":"transfer_start","total_size":)" + size + "}")).total_size, want) << size;

  Reply r = read_reply(json(R"({"type":"transfer_error","transfer_id":7,"error":{"a":1},"request_id":null})"));
  EXPECT_EQ(r.kind, ReplyKind::transfer_error);
  EXPECT_EQ(r.transfer_id, "");
  EXPECT_EQ(r.request_id, "");
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_EQ(read_reply(json(R"({"type":"Transfer_error"})")).kind, ReplyKind::unknown);
  EXPECT_EQ(read_reply(json(R"(["list_response"])")).kind, ReplyKind::unknown);

  Reply listed = read_reply(
      json(R"({"type":"list_response","entries":[7,{"name":1,"is_directory":"true","size":"9","modified_time":5}]})"));
  ASSERT_EQ(listed.entries.size(), 2u);
  for (const auto& e : listed.entries) {
    EXPECT_EQ(e.name, "");
    EXPECT_FALSE(e.is_directory);
    EXPECT_EQ(e.size, 0);
    EXPECT_EQ(e.modified_time, std::nullopt);
  }
  EXPECT_TRUE(read_reply(json(R"({"type":"list_response","entries":{}})")).entries.empty());

  // A direct-transfer offer: an address or an error that is not a text is shown as its JSON.
  Reply offer =
      read_reply(json(R"({"type":"tcp_transfer_info","token":"ab","port":9100.0,"addresses":["10.0.0.5",[1]]})"));
  EXPECT_EQ(offer.kind, ReplyKind::tcp_transfer_info);
  EXPECT_EQ(offer.refusal, std::nullopt);
  EXPECT_EQ(offer.token, "ab");
  EXPECT_EQ(offer.port, 9100);
  EXPECT_EQ(offer.addresses, (std::vector<std::string>{"10.0.0.5", "[1]"}));
  EXPECT_EQ(read_reply(json(R"({"type":"tcp_transfer_info","error":{"code":3}})")).refusal, R"({"code":3})");
  EXPECT_EQ(read_reply(json(R"({"type":"tcp_transfer_info","error":null})")).refusal, std::nullopt);
  EXPECT_EQ(read_reply(json(messages::to_json(tcp_transfer_refused("no direct server")))).refusal, "no direct server");
}

TEST(ListingSort, CaseTiesKeepEnumerationOrder) {
  std::vector<streaming::FileListEntry> e(4);
  e[0].name = "b";
  e[1].name = "\xc3\x84rger";  // Ä sorts by its lower case, after plain ASCII letters
  e[2].name = "B";
  e[3].name = "a";
  sort_listing(e);
  EXPECT_EQ(e[0].name, "a");
  EXPECT_EQ(e[1].name, "b");
  EXPECT_EQ(e[2].name, "B");
  EXPECT_EQ(e[3].name, "\xc3\x84rger");
}

}  // namespace
}  // namespace file_channel
