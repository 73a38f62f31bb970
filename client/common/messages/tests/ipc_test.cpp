// Control-port commands (what the decoder accepts and its refusals) and the reply texts.
#include <gtest/gtest.h>

#include <string>

#include "messages/ipc.h"

namespace {

using namespace ipc;

struct Case {
  std::string input;
  std::string error;  // display form; empty when the body decodes
};

TEST(CommandDecode, AcceptsAndRefuses) {
  const Case cases[] = {
      {"\"Ping\"", ""},
      {"{\"Ping\":null}", ""},
      {" \n{\"Ping\" : null}\t ", ""},
      {"\"Ping\"  \n\n", ""},
      {"{\"StartCapture\":{\"fps\":30}}", ""},
      {"{\"StartCapture\":[30]}", ""},
      {"{\"StartCapture\":{\"fps\":30,\"extra\":[1,{\"a\":null}]}}", ""},
      {"{\"MouseMove\":{\"y\":20,\"x\":10}}", ""},
      {"{\"MouseMove\":[10,20]}", ""},
      {"{\"MouseMove\":{\"x\":-2147483648,\"y\":0}}", ""},
      {"{\"MouseButton\":{\"button\":7,\"pressed\":true}}", ""},
      {"{\"Key\":{\"scan_code\":57373,\"pressed\":true}}", ""},
      {"{\"Text\":{\"text\":\"\"}}", ""},
      {"{\"StartWebRtc\":{\"signaling_url\":\"wss://s\",\"device_name\":\"d\"}}", ""},
      {"{\"StartWebRtc\":{\"signaling_url\":\"wss://s\",\"access_token\":null,\"device_name\":\"d\"}}", ""},
      {"{\"StartGameStream\":{}}", ""},
      {"{\"StartGameStream\":{\"server_name\":null}}", ""},
      {"{\"AuthorizeGameStreamClient\":[\"c\"]}", ""},
      {"{\"SetWebRtcCodec\":{\"codec\":\"H264\"}}", ""},
      {"\"KickViewer\"", "invalid type: unit variant, expected struct variant"},
      {"\"StartCapture\"", "invalid type: unit variant, expected struct variant"},
      {"\"StartGameStream\"", "invalid type: unit variant, expected struct variant"},
      {"{\"Ping\":{}}", "invalid type: map, expected unit at line 1 column 8"},
      {"{\"Ping\":[]}", "invalid type: sequence, expected unit at line 1 column 8"},
      {"{\"Ping\":1}", "invalid type: integer `1`, expected unit at line 1 column 9"},
      {"{\"StartCapture\":{}}", "missing field `fps` at line 1 column 18"},
      {"{\"StartCapture\":[]}",
       "invalid length 0, expected struct variant Command::StartCapture with 1 element at line 1 column 18"},
      {"{\"StartCapture\":[30,31]}", "trailing characters at line 1 column 21"},
      {"{\"StartCapture\":[30,]}", "trailing comma at line 1 column 21"},
      {"{\"StartCapture\":{\"fps\":30,\"fps\":31}}", "duplicate field `fps` at line 1 column 31"},
      {"{\"StartCapture\":{\"fps\":30.5}}", "invalid type: floating point `30.5`, expected u32 at line 1 column 27"},
      {"{\"StartCapture\":{\"fps\":30.0}}", "invalid type: floating point `30.0`, expected u32 at line 1 column 27"},
      {"{\"StartCapture\":{\"fps\":3e1}}", "invalid type: floating point `30.0`, expected u32 at line 1 column 26"},
      {"{\"StartCapture\":{\"fps\":-0}}", "invalid type: floating point `-0.0`, expected u32 at line 1 column 25"},
      {"{\"StartCapture\":{\"fps\":-1}}", "invalid value: integer `-1`, expected u32 at line 1 column 25"},
      {"{\"StartCapture\":{\"fps\":4294967296}}",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 33"},
      {"{\"StartCapture\":{\"fps\":\"30\"}}", "invalid type: string \"30\", expected u32 at line 1 column 27"},
      {"{\"StartCapture\":\"x\"}",
       "invalid type: string \"x\", expected struct variant Command::StartCapture at line 1 column 19"},
      {"{\"MouseMove\":{\"x\":2147483648,\"y\":0}}",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 28"},
      {"{\"MouseButton\":{\"button\":256,\"pressed\":true}}",
       "invalid value: integer `256`, expected u8 at line 1 column 28"},
      {"{\"MouseButton\":{\"button\":1,\"pressed\":1}}",
       "invalid type: integer `1`, expected a boolean at line 1 column 38"},
      {"{\"Key\":{\"pressed\":true}}", "missing field `scan_code` at line 1 column 23"},
      {"{\"Key\":{}}", "missing field `scan_code` at line 1 column 9"},
      {"{\"Text\":{\"text\":null}}", "invalid type: null, expected a string at line 1 column 20"},
      {"{\"StartWebRtc\":[\"wss://s\",\"d\"]}",
       "invalid length 2, expected struct variant Command::StartWebRtc with 3 elements at line 1 column 30"},
      {"{\"StartAlwaysOn\":{\"access_token\":null,\"access_token\":\"t\"}}",
       "duplicate field `access_token` at line 1 column 52"},
      {"{\"StartGameStream\":[]}",
       "invalid length 0, expected struct variant Command::StartGameStream with 1 element at line 1 column 21"},
      {"{\"AuthorizeGameStreamClient\":[]}",
       "invalid length 0, expected struct variant Command::AuthorizeGameStreamClient with 2 elements at line 1 column "
       "31"},
      {"{\"GameStreamControlRequest\":{\"viewer_id\":\"v\",\"path\":\"/launch\",\"query\":{\"a\":1}}}",
       "invalid type: integer <masked>, expected a string at line 1 column 76"},
      {"{\"GameStreamControlRequest\":{\"viewer_id\":\"v\",\"path\":\"/launch\",\"query\":null}}",
       "invalid type: null, expected a map at line 1 column 74"},
      {"{\"GameStreamControlRequest\":{\"viewer_id\":\"v\",\"path\":\"/launch\",\"query\":[]}}",
       "invalid type: sequence, expected a map at line 1 column 70"},
      {"{\"GameStreamControlRequest\":{\"viewer_id\":\"v\",\"path\":\"/launch\"}}",
       "missing field `query` at line 1 column 62"},
      {"{\"Ping\":null,\"Pong\":null}", "expected value at line 1 column 12"},
      {"{\"Ping\":null", "EOF while parsing an object at line 1 column 12"},
      {"{\"Ping\" null}", "expected `:` at line 1 column 9"},
      {"{}", "expected value at line 1 column 2"},
      {"{", "EOF while parsing a value at line 1 column 1"},
      {"{5:null}", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
      {"[\"Ping\"]", "expected value at line 1 column 1"},
      {"null", "expected value at line 1 column 1"},
      {"5", "expected value at line 1 column 1"},
      {"true", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\"Ping\" x", "trailing characters at line 1 column 8"},
      {"\"P\xffing\"", "invalid unicode code point at line 1 column 7"},
  };
  for (const Case& c : cases) {
    auto cmd = decode_command(c.input);
    if (c.error.empty()) {
      EXPECT_TRUE(cmd.ok()) << c.input << ": " << cmd.error().display();
    } else {
      ASSERT_FALSE(cmd.ok()) << c.input;
      EXPECT_EQ(cmd.error().display(), c.error) << "input: " << c.input;
    }
  }
}

TEST(CommandDecode, Values) {
  auto move = decode_command("{\"MouseMove\":[10,20]}");
  ASSERT_TRUE(move.ok());
  EXPECT_EQ(std::get<cmd::MouseMove>(*move).x, 10);
  EXPECT_EQ(std::get<cmd::MouseMove>(*move).y, 20);
  auto q = decode_command(
      "{\"GameStreamControlRequest\":{\"viewer_id\":\"v\",\"path\":\"/launch\",\"query\":{\"a\":\"1\",\"a\":\"2\"}}}");
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(std::get<cmd::GameStreamControlRequest>(*q).query, (std::map<std::string, std::string>{{"a", "2"}}));
  auto auth = decode_command("{\"AuthorizeGameStreamClient\":[\"c\"]}");
  ASSERT_TRUE(auth.ok());
  EXPECT_FALSE(std::get<cmd::AuthorizeGameStreamClient>(*auth).host_id.has_value());
  auto ping = decode_command("{\"Ping\":null}");
  ASSERT_TRUE(ping.ok());
  EXPECT_TRUE(std::holds_alternative<cmd::Ping>(*ping));

  const std::string names =
      "`StartCapture`, `StopCapture`, `GetFrame`, `Ping`, `GetStatus`, `MouseMove`, `MouseButton`, `MouseWheel`, "
      "`Key`, `Text`, `StartWebRtc`, `StartAlwaysOn`, `StopWebRtc`, `GetWebRtcStatus`, `StartGameStream`, "
      "`StopGameStream`, `GetGameStreamStatus`, `SetWebRtcCodec`, `AuthorizeGameStreamClient`, "
      "`RevokeGameStreamClient`, `GameStreamControlRequest`, `ShutdownService`, `ListViewers`, `KickViewer`, "
      "`StopAlwaysOn`";
  EXPECT_EQ(decode_command("{\"ping\":null}").error().display(),
            "unknown variant `ping`, expected one of " + names + " at line 1 column 7");
  EXPECT_EQ(decode_command("\"ping\"").error().display(),
            "unknown variant `ping`, expected one of " + names + " at line 1 column 6");
}

TEST(CommandEncode, ClientForms) {
  EXPECT_EQ(encode_command(cmd::ListViewers{}), "\"ListViewers\"");
  EXPECT_EQ(encode_command(cmd::StartCapture{30}), "{\"StartCapture\":{\"fps\":30}}");
  EXPECT_EQ(encode_command(cmd::StartAlwaysOn{"wss://s", std::nullopt, std::string("r"), "d"}),
            "{\"StartAlwaysOn\":{\"signaling_url\":\"wss://"
            "s\",\"access_token\":null,\"refresh_token\":\"r\",\"device_name\":\"d\"}}");
  for (const Command& c : {Command(cmd::MouseWheel{-120, 5}), Command(cmd::StartGameStream{}),
                           Command(cmd::GameStreamControlRequest{"v", "/p", {{"k", "v"}}})}) {
    auto back = decode_command(encode_command(c));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->index(), c.index());
  }
}

// Every written reply reads back to the same variant and the same text.
TEST(ResponseEncode, GoldenTextsReadBack) {
  signaling::GameStreamUdpCandidates udp;
  udp.video = {"10.0.0.2:47998"};
  udp.audio = {"10.0.0.2:48000"};
  udp.control = {"10.0.0.2:47999"};
  const std::pair<Response, std::string> cases[] = {
      {resp::Pong{}, "\"Pong\""},
      {resp::CaptureStopped{}, "\"CaptureStopped\""},
      {resp::NoFrame{}, "\"NoFrame\""},
      {resp::WebRtcStarted{}, "\"WebRtcStarted\""},
      {resp::WebRtcStopped{}, "\"WebRtcStopped\""},
      {resp::GameStreamStopped{}, "\"GameStreamStopped\""},
      {resp::CaptureStarted{1920, 1080}, "{\"CaptureStarted\":{\"width\":1920,\"height\":1080}}"},
      {resp::Status{}, "{\"Status\":{\"capturing\":false,\"width\":0,\"height\":0}}"},
      {resp::AlwaysOnStarted{}, "{\"AlwaysOnStarted\":{\"device_id\":null}}"},
      {resp::Viewers{}, "{\"Viewers\":{\"viewers\":[]}}"},
      {resp::Viewers{{{"v1", "Anna", true, 18446744073709551615u}}},
       "{\"Viewers\":{\"viewers\":[{\"id\":\"v1\",\"name\":\"Anna\",\"connected\":true,\"connected_secs\":"
       "18446744073709551615}]}}"},
      {resp::WebRtcStatus{true, false, {}, {}},
       "{\"WebRtcStatus\":{\"connected\":true,\"viewer_connected\":false,\"connection_code\":null,\"device_id\":null}"
       "}"},
      {resp::GameStreamStatus{},
       "{\"GameStreamStatus\":{\"running\":false,\"local_ip\":null,\"paired_clients\":[],\"active_session\":null,"
       "\"certificate_sha256\":null}}"},
      {resp::GameStreamStarted{{}, 47984, "ab", {}, {}},
       "{\"GameStreamStarted\":{\"local_ip\":null,\"port\":47984,\"certificate_sha256\":\"ab\",\"addresses\":[],\"udp_"
       "candidates\":{\"video\":[],\"audio\":[],\"control\":[]}}}"},
      {resp::GameStreamStarted{std::string("10.0.0.2"), 65535, "ab", {"10.0.0.2"}, udp},
       "{\"GameStreamStarted\":{\"local_ip\":\"10.0.0.2\",\"port\":65535,\"certificate_sha256\":\"ab\",\"addresses\":["
       "\"10.0.0.2\"],"
       "\"udp_candidates\":{\"video\":[\"10.0.0.2:47998\"],\"audio\":[\"10.0.0.2:48000\"],\"control\":[\"10.0.0.2:"
       "47999\"]}}}"},
      {resp::GameStreamClientAuthorized{"c", "h", "tok", -1},
       "{\"GameStreamClientAuthorized\":{\"client_id\":\"c\",\"host_id\":\"h\",\"launch_token\":\"tok\",\"expires_at_"
       "ms\":-1}}"},
      {resp::GameStreamControlResult{599, "<a x=\"/\">\u00e9\n</a>"},
       "{\"GameStreamControlResult\":{\"status_code\":599,\"body\":\"<a x=\\\"/\\\">\u00e9\\n</a>\"}}"},
      {resp::Frame{1, 2, 4, 18446744073709551615u, 8},
       "{\"Frame\":{\"width\":1,\"height\":2,\"stride\":4,\"timestamp_us\":18446744073709551615,\"data_len\":8}}"},
      {resp::Error{"trailing characters at line 1 column 8"},
       "{\"Error\":{\"message\":\"trailing characters at line 1 column 8\"}}"},
  };
  for (const auto& [r, text] : cases) {
    EXPECT_EQ(encode_response(r), text);
    auto back = decode_response(text);
    ASSERT_TRUE(back.ok()) << text << ": " << back.error().display();
    EXPECT_EQ(back->index(), r.index()) << text;
    EXPECT_EQ(encode_response(*back), text);
  }
}

// What the host writes, the app's control-port client reads to the same values.
TEST(ReplyReading, TheAppReadsWhatTheHostWrites) {
  using K = ReplyReading::Kind;
  signaling::GameStreamUdpCandidates udp;
  udp.video = {"10.0.0.2:47998"};
  udp.control = {"10.0.0.2:47999"};
  auto reading = [](K kind) {
    ReplyReading r;
    r.kind = kind;
    return r;
  };
  ReplyReading started = reading(K::gamestream_started);
  started.running = true;
  started.port = 65535;
  started.certificate_sha256 = "ab";
  started.addresses = std::vector<std::string>{"10.0.0.2"};
  started.video_candidates = udp.video;
  started.audio_candidates = std::vector<std::string>{};
  started.control_candidates = udp.control;
  ReplyReading frame = reading(K::frame);
  frame.width = 1, frame.height = 2, frame.stride = 4, frame.data_length = 8;
  ReplyReading status = reading(K::webrtc_status);
  status.connected = true, status.viewer_connected = false, status.connection_code = "123";
  ReplyReading viewers = reading(K::viewers);
  viewers.viewers = std::vector<ViewerReading>{{"v1", "Anna", true, 42}};
  ReplyReading authorized = reading(K::gamestream_client_authorized);
  authorized.device_id = "c", authorized.host_id = "h", authorized.launch_token = "tok", authorized.expires_at_ms = -1;
  ReplyReading control = reading(K::gamestream_control_result);
  control.status_code = 599, control.body = "<a/>";
  ReplyReading error = reading(K::error);
  error.message = "no";
  ReplyReading on = reading(K::always_on_started);
  on.connected = true, on.device_id = "dev-1";
  ReplyReading webrtc = reading(K::webrtc_started);
  webrtc.connected = true;
  ReplyReading capture = reading(K::capture_started);
  capture.width = 1920, capture.height = 1080;
  const std::pair<Response, ReplyReading> cases[] = {
      {resp::GameStreamStarted{std::string("10.0.0.2"), 65535, "ab", {"10.0.0.2"}, udp}, started},
      {resp::Frame{1, 2, 4, 7, 8}, frame},
      {resp::WebRtcStatus{true, false, std::string("123"), {}}, status},
      {resp::Viewers{{{"v1", "Anna", true, 42}}}, viewers},
      {resp::GameStreamClientAuthorized{"c", "h", "tok", -1}, authorized},
      {resp::GameStreamControlResult{599, "<a/>"}, control},
      {resp::Error{"no"}, error},
      {resp::AlwaysOnStarted{std::string("dev-1")}, on},
      {resp::WebRtcStarted{}, webrtc},
      {resp::CaptureStarted{1920, 1080}, capture},
      {resp::CaptureStopped{}, reading(K::capture_stopped)},
      {resp::Pong{}, reading(K::other)},
      {resp::NoFrame{}, reading(K::other)},
  };
  for (const auto& [sent, want] : cases) {
    const std::string text = encode_response(sent);
    auto got = decode_response<ReplyRules::App>(text);
    ASSERT_TRUE(got.ok()) << text << ": " << got.error().display();
    EXPECT_TRUE(*got == want) << text;
    auto native = decode_response<ReplyRules::Native>(text);
    ASSERT_TRUE(native.ok()) << text << ": " << native.error().display();
    EXPECT_EQ(native->index(), sent.index()) << text;
    EXPECT_EQ(encode_response(*native), text);
  }
}

// Where the native client's rules (the host's tables) and the app's differ.
TEST(ReplyReading, WhereTheEndsDiffer) {
  using K = ReplyReading::Kind;
  struct Case {
    std::string body;
    std::string native_error;  // empty: the native client reads a reply
    std::string app_error;     // empty: the app reads a reply of `kind`
    K kind;
  };
  const std::string names =
      "`CaptureStarted`, `CaptureStopped`, `Frame`, `NoFrame`, `Error`, `Pong`, `Status`, `WebRtcStarted`, "
      "`AlwaysOnStarted`, `WebRtcStopped`, `WebRtcStatus`, `GameStreamStarted`, `GameStreamStopped`, "
      "`GameStreamStatus`, `GameStreamClientAuthorized`, `GameStreamControlResult`, `Viewers`";
  const Case cases[] = {
      // Ranges and kinds are the tables' at the native client; the app takes any integer, cuts a
      // status, drops what is not a text from a list and reads a viewer as far as it can.
      {R"({"Frame":{"width":-1,"height":2,"stride":4,"timestamp_us":7,"data_len":8}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 20", "", K::frame},
      {R"({"GameStreamControlResult":{"status_code":200.9,"body":"x"}})",
       "invalid type: floating point `200.9`, expected u16 at line 1 column 47", "", K::gamestream_control_result},
      {R"({"Viewers":{"viewers":[{"id":5}]}})", "invalid type: integer `5`, expected a string at line 1 column 30", "",
       K::viewers},
      {R"({"GameStreamStarted":{"port":1,"certificate_sha256":"c","addresses":["a",1],"udp_candidates":{}}})",
       "invalid type: integer `1`, expected a string at line 1 column 74", "", K::gamestream_started},
      // What is missing is the app's to notice; a form or name it does not know is no reply to it.
      {R"({"Status":{"width":1}})", "missing field `capturing` at line 1 column 21", "", K::status},
      {R"({"Frame":[1,2,4,7,8]})", "", "", K::frame},
      {R"("Bye")", "unknown variant `Bye`, expected one of " + names + " at line 1 column 5", "", K::other},
      {R"([1])", "expected value at line 1 column 1", "", K::other},
      // A mistyped member fails at both ends, each with its own text.
      {R"({"Error":{"message":3}})", "invalid type: integer `3`, expected a string at line 1 column 21",
       "invalid type for `message`, expected a string", K::error},
  };
  for (const Case& c : cases) {
    auto native = decode_response<ReplyRules::Native>(c.body);
    if (c.native_error.empty()) {
      EXPECT_TRUE(native.ok()) << c.body << ": " << native.error().display();
    } else {
      ASSERT_FALSE(native.ok()) << c.body;
      EXPECT_EQ(native.error().display(), c.native_error) << c.body;
    }
    auto app = decode_response<ReplyRules::App>(c.body);
    if (c.app_error.empty()) {
      ASSERT_TRUE(app.ok()) << c.body << ": " << app.error().display();
      EXPECT_EQ(app->kind, c.kind) << c.body;
    } else {
      ASSERT_FALSE(app.ok()) << c.body;
      EXPECT_EQ(app.error().display(), c.app_error) << c.body;
    }
  }
  auto frame = decode_response<ReplyRules::App>(cases[0].body);
  EXPECT_EQ(frame->width, -1);
  auto viewers = decode_response<ReplyRules::App>(cases[2].body);
  EXPECT_EQ(viewers->viewers, (std::vector<ViewerReading>{{"", "", false, 0}}));
}

// The app's own rules: null is absent, a fractional status is cut, a list drops what is not a
// text, names it does not know are success with nothing set, and a mistyped member fails.
TEST(ReplyReading, LenientWhereTheAppIsAndRefusals) {
  auto odd = decode_response<ReplyRules::App>(R"({"GameStreamControlResult":{"status_code":200.9,"body":null}})");
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(odd->status_code, 200);
  EXPECT_EQ(odd->body, std::nullopt);
  auto list =
      decode_response<ReplyRules::App>(R"({"GameStreamStarted":{"addresses":["a",1,null,"b"],"udp_candidates":null}})");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->addresses, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(list->video_candidates, std::nullopt);
  for (const char* other : {R"("Bye")", R"({"Later":{"x":1}})", "7", "[1]"}) {
    auto r = decode_response<ReplyRules::App>(other);
    ASSERT_TRUE(r.ok()) << other;
    EXPECT_TRUE(*r == ReplyReading{}) << other;
  }
  const std::pair<std::string, std::string> refused[] = {
      {R"({"Frame":{"width":1.5}})", "invalid type for `width`, expected an integer"},
      {R"({"WebRtcStatus":{"connected":"yes"}})", "invalid type for `connected`, expected a boolean"},
      {R"({"Error":{"message":3}})", "invalid type for `message`, expected a string"},
      {R"({"GameStreamStatus":{"paired_clients":"c"}})", "invalid type for `paired_clients`, expected a list"},
      {R"({"GameStreamStarted":{"udp_candidates":[]}})", "invalid type for `udp_candidates`, expected an object"},
      {R"({"GameStreamStarted":{"udp_candidates":{"audio":"x"}}})", "invalid type for `audio`, expected a list"},
      {R"({"Viewers":{"viewers":{}}})", "invalid type for `viewers`, expected a list"},
  };
  for (const auto& [text, error] : refused) {
    auto r = decode_response<ReplyRules::App>(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().display(), error) << text;
  }
  EXPECT_FALSE(decode_response<ReplyRules::App>("{").ok());
}

TEST(ResponseDecode, OtherFormsAndRefusals) {
  auto frame = decode_response(R"({"Frame":[4,2,16,7,32]})");
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(std::get<resp::Frame>(*frame).data_len, 32u);
  auto started = decode_response(R"( {"CaptureStarted":{"height":1080,"x":[1],"width":1920}} )");
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(std::get<resp::CaptureStarted>(*started).width, 1920u);
  EXPECT_TRUE(std::holds_alternative<resp::Pong>(*decode_response(R"({"Pong":null})")));
  for (std::string_view bad :
       {R"("Frame")", R"({"CaptureStarted":{"width":1}})", R"({"CaptureStarted":{"width":4294967296,"height":1}})",
        R"({"Pong":1})", R"("Pong" x)", R"({"Status":[true,1]})", R"("Hello")", R"({"Error":{"message":null}})"}) {
    EXPECT_FALSE(decode_response(bad).ok()) << bad;
  }
}

}  // namespace
