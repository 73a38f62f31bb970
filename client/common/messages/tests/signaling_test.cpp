// Signaling messages: the written texts, what the reader accepts in the envelope's several
// forms, its refusals, and the log form's masking.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "messages/json.h"
#include "messages/signaling.h"

namespace {

using namespace signaling;
using namespace signaling::msg;
using messages::Value;

TEST(SignalingEncode, GoldenTexts) {
  struct G {
    SignalingMessage m;
    std::string text;
  };
  GameStreamUdpCandidates one_video;
  one_video.video = {"192.168.1.2:47998"};
  RegisterHost with_gs{"N", "D", std::nullopt, {"192.168.1.2"}, uint16_t{47984}, std::string("ab"), {}};
  RegisterHost with_udp = with_gs;
  with_udp.gamestream_udp_candidates = one_video;
  ConnectionRequest request{"v1", "Anna", std::nullopt, false, false};
  const G cases[] = {
      {Ping{}, R"({"type":"Ping"})"},
      {Disconnect{}, R"({"type":"Disconnect"})"},
      {RegisterHost{"N", "D", {}, {}, {}, {}, {}},
       R"({"type":"RegisterHost","payload":{"device_name":"N","device_id":"D"}})"},
      {with_gs,
       R"({"type":"RegisterHost","payload":{"device_name":"N","device_id":"D","gamestream_addresses":["192.168.1.2"],"gamestream_port":47984,"gamestream_cert_sha256":"ab"}})"},
      {with_udp,
       R"({"type":"RegisterHost","payload":{"device_name":"N","device_id":"D","gamestream_addresses":["192.168.1.2"],"gamestream_port":47984,"gamestream_cert_sha256":"ab","gamestream_udp_candidates":{"video":["192.168.1.2:47998"],"audio":[],"control":[]}}})"},
      {RegisterDevice{"N", std::nullopt, {}, {}, {}, {}}, R"({"type":"RegisterDevice","payload":{"device_name":"N"}})"},
      {Registered{"c1", {}, {}},
       R"({"type":"Registered","payload":{"client_id":"c1","connection_code":null,"device_id":null}})"},
      {DeviceRegistered{"c1", "d1"}, R"({"type":"DeviceRegistered","payload":{"client_id":"c1","device_id":"d1"}})"},
      {request,
       R"({"type":"ConnectionRequest","payload":{"viewer_id":"v1","viewer_name":"Anna","codec":null,"gamestream_authorized":false,"gamestream_first":false}})"},
      {ConnectionResponse{"v1", false, {}, {}, {}},
       R"({"type":"ConnectionResponse","payload":{"viewer_id":"v1","accepted":false}})"},
      {ConnectionResponse{"v1", true, std::string("tok"), int64_t{-5}, std::string("h")},
       R"({"type":"ConnectionResponse","payload":{"viewer_id":"v1","accepted":true,"gamestream_launch_token":"tok","gamestream_expires_at_ms":-5,"gamestream_host_id":"h"}})"},
      {StartWebRtcFallback{"v1", {}, {}},
       R"({"type":"StartWebRtcFallback","payload":{"viewer_id":"v1","reason":null,"codec":null}})"},
      {GameStreamControlRequest{{}, {}, "r", "/launch", {}},
       R"({"type":"GameStreamControlRequest","payload":{"request_id":"r","path":"/launch","query":{}}})"},
      {GameStreamControlRequest{std::string("h"), std::string("v"), "r", "/x", {{"a", "1"}}},
       R"({"type":"GameStreamControlRequest","payload":{"target_id":"h","from_id":"v","request_id":"r","path":"/x","query":{"a":"1"}}})"},
      {GameStreamControlResponse{std::string("v"), {}, "r", 503, "<a b=\"1\">\n</a>"},
       R"({"type":"GameStreamControlResponse","payload":{"target_id":"v","request_id":"r","status_code":503,"body":"<a b=\"1\">\n</a>"}})"},
      {SdpOffer{"v", "o", std::string("file"), {}},
       R"({"type":"SdpOffer","payload":{"target_id":"v","sdp":"o","connection_id":"file"}})"},
      {SdpAnswer{{}, "a", {}, {}}, R"({"type":"SdpAnswer","payload":{"target_id":null,"sdp":"a"}})"},
      {IceCandidate{{}, "c", {}, {}, {}, {}},
       R"({"type":"IceCandidate","payload":{"target_id":null,"candidate":"c"}})"},
      {IceCandidate{std::string("v"), "c", std::string("0"), uint16_t{0}, {}, {}},
       R"({"type":"IceCandidate","payload":{"target_id":"v","candidate":"c","sdp_mid":"0","sdp_m_line_index":0}})"},
      {PeerDisconnected{""}, R"({"type":"PeerDisconnected","payload":{"peer_id":""}})"},
      {RequestLogs{"r", "https://x/u", "t"},
       R"({"type":"RequestLogs","payload":{"request_id":"r","upload_url":"https://x/u","upload_token":"t"}})"},
      {Error{"unauthorized"}, R"({"type":"Error","payload":{"message":"unauthorized"}})"},
  };
  for (const G& c : cases) {
    EXPECT_EQ(encode_message(c.m), c.text);
    auto back = decode_message(c.text);
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_TRUE(*back == c.m) << c.text;
  }
}

TEST(SignalingDecode, AcceptedForms) {
  struct A {
    std::string text;
    SignalingMessage m;
  };
  const A cases[] = {
      {R"({"type":"Ping"})", Ping{}},
      {R"({"type":"Ping","payload":null})", Ping{}},
      {R"({"payload":null,"type":"Ping"})", Ping{}},
      {R"({"type":{"Ping":null}})", Ping{}},
      {R"( ["Ping",null] )", Ping{}},
      {"\n {\"id\":7,\"type\":\"Ping\",\"extra\":[1,{\"a\":null}]}\r\n", Ping{}},
      {R"({"type":{"Registered":null},"payload":{"client_id":"c1"}})", Registered{"c1", {}, {}}},
      {R"({"payload":{"client_id":"c1"},"type":"Registered"})", Registered{"c1", {}, {}}},
      {R"(["Registered",{"client_id":"c1","device_id":"d"}])", Registered{"c1", {}, std::string("d")}},
      {R"({"type":"Error","payload":{"code":401,"message":"unauthorized"}})", Error{"unauthorized"}},
      {R"({"type":"RegisterHost","payload":{"device_name":"N","device_id":"D","gamestream_port":65535,"gamestream_udp_candidates":[["v"],["a"],["c"]]}})",
       RegisterHost{"N", "D", {}, {}, uint16_t{65535}, {}, {{"v"}, {"a"}, {"c"}}}},
      {R"({"type":"RegisterHost","payload":{"device_name":"N","device_id":"D","gamestream_port":null,"gamestream_udp_candidates":{"video":[],"extra":{"a":[1]}}}})",
       RegisterHost{"N", "D", {}, {}, {}, {}, {}}},
      {R"({"type":"RegisterDevice","payload":{"device_name":"N","device_id":null}})",
       RegisterDevice{"N", {}, {}, {}, {}, {}}},
      {R"({"type":"ConnectionRequest","payload":{"viewer_uses_local_cursor":true,"viewer_name":"n","viewer_id":"v"}})",
       ConnectionRequest{"v", "n", {}, false, false}},
      {R"({"type":"ConnectionResponse","payload":{"viewer_id":"v","accepted":true,"gamestream_launch_token":null,"gamestream_expires_at_ms":-9223372036854775808}})",
       ConnectionResponse{"v", true, {}, INT64_MIN, {}}},
      {R"({"type":"GameStreamControlRequest","payload":{"request_id":"r","path":"/p","query":{"a":"1","a":"2"},"target_id":null}})",
       GameStreamControlRequest{{}, {}, "r", "/p", {{"a", "2"}}}},
      {R"({"type":"IceCandidate","payload":{"from_id":"v","SDP":1,"type":"x","candidate":"c","sdp_m_line_index":65535}})",
       IceCandidate{{}, "c", {}, uint16_t{65535}, {}, std::string("v")}},
      {R"({"type":"Disc\u006fnnect"})", Disconnect{}},
  };
  for (const A& c : cases) {
    auto m = decode_message(c.text);
    ASSERT_TRUE(m.ok()) << c.text << ": " << m.error().display();
    EXPECT_TRUE(*m == c.m) << c.text;
  }
}

struct Case {
  std::string input;
  std::string error;
};

TEST(SignalingDecode, Refusals) {
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"42", "invalid type: integer `42`, expected adjacently tagged enum SignalingMessage at line 1 column 2"},
      {R"("Ping")",
       "invalid type: string \"Ping\", expected adjacently tagged enum SignalingMessage at line 1 column 6"},
      {"{}", "missing field `type` at line 1 column 2"},
      {R"({"id":7})", "missing field `type` at line 1 column 8"},
      {R"({"payload":{"client_id":"c1"}})", "missing field `type` at line 1 column 30"},
      {R"({"type":"Registered"})", "missing field `payload` at line 1 column 21"},
      {R"({"type":"Registered","payload":null})",
       "invalid type: null, expected struct variant SignalingMessage::Registered at line 1 column 35"},
      {R"({"type":"Registered","payload":["c1"]})",
       "invalid type: sequence, expected struct variant SignalingMessage::Registered at line 1 column 32"},
      {R"({"type":"Pong","payload":{}})",
       "invalid type: map, expected unit variant SignalingMessage::Pong at line 1 column 27"},
      {R"({"type":"Ping","payload":{}})",
       "invalid type: map, expected unit variant SignalingMessage::Ping at line 1 column 27"},
      {R"({"type":"Ping","payload":1})",
       "invalid type: integer `1`, expected unit variant SignalingMessage::Ping at line 1 column 26"},
      {R"(["Ping"])", "invalid length 1, expected adjacently tagged enum SignalingMessage at line 1 column 8"},
      {"[]", "invalid length 0, expected adjacently tagged enum SignalingMessage at line 1 column 2"},
      {R"(["Ping",null,1])", "trailing characters at line 1 column 14"},
      {R"([7,null])", "invalid type: integer `7`, expected variant identifier at line 1 column 2"},
      {R"({"type":null})", "expected value at line 1 column 9"},
      {R"({"type":7})", "expected value at line 1 column 9"},
      {R"({"type":[]})", "expected value at line 1 column 9"},
      {R"({"type":{"Ping":1}})", "invalid type: integer `1`, expected unit at line 1 column 17"},
      {R"({"type":{"Ping":null,"Pong":null}})", "expected value at line 1 column 20"},
      {R"({"type":{}})", "expected value at line 1 column 10"},
      {R"({"type":{5:null}})", "invalid type: integer `5`, expected variant identifier at line 1 column 10"},
      {R"({"type":"Ping","type":"Ping"})", "duplicate field `type` at line 1 column 21"},
      {R"({"type":"Registered","payload":{"client_id":"c"},"payload":{"client_id":"c"}})",
       "duplicate field `payload` at line 1 column 58"},
      {R"({"payload":null,"payload":null,"type":"Ping"})", "duplicate field `payload` at line 1 column 25"},
      {R"({"type":"Ping","payload":null,"type":"Ping"})", "duplicate field `type` at line 1 column 36"},
      {R"({"payload":null,"type":"Ping","type":"Ping"})", "duplicate field `type` at line 1 column 36"},
      {R"({"type":"Ping"}{"type":"Ping"})", "trailing characters at line 1 column 16"},
      {R"({"type":"Error","payload":{}})", "missing field `message` at line 1 column 28"},
      {R"({"type":"DeviceRegistered","payload":{}})", "missing field `client_id` at line 1 column 39"},
      {R"({"type":"DeviceRegistered","payload":{"client_id":"c"}})", "missing field `device_id` at line 1 column 54"},
      {R"({"type":"DeviceRegistered","payload":{"client_id":"c","device_id":null}})",
       "invalid type: null, expected a string at line 1 column 70"},
      {R"({"type":"DeviceRegistered","payload":{"device_id":"a","device_id":"a"}})",
       "duplicate field `device_id` at line 1 column 65"},
      {R"({"type":"RegisterHost","payload":{"device_name":"N"}})", "missing field `device_id` at line 1 column 52"},
      {R"({"type":"RegisterHost","payload":{}})", "missing field `device_name` at line 1 column 35"},
      {R"({"type":"RegisterHost","payload":{"gamestream_port":70000}})",
       "invalid value: integer `70000`, expected u16 at line 1 column 57"},
      {R"({"type":"RegisterHost","payload":{"gamestream_port":-1}})",
       "invalid value: integer `-1`, expected u16 at line 1 column 54"},
      {R"({"type":"RegisterHost","payload":{"gamestream_port":47989.0}})",
       "invalid type: floating point `47989.0`, expected u16 at line 1 column 59"},
      {R"({"type":"RegisterHost","payload":{"gamestream_port":4.7989e4}})",
       "invalid type: floating point `47989.0`, expected u16 at line 1 column 60"},
      {R"({"type":"RegisterHost","payload":{"gamestream_port":-0}})",
       "invalid type: floating point `-0.0`, expected u16 at line 1 column 54"},
      {R"({"type":"RegisterHost","payload":{"gamestream_port":"47989"}})",
       "invalid type: string \"47989\", expected u16 at line 1 column 59"},
      {R"({"type":"RegisterHost","payload":{"gamestream_addresses":null}})",
       "invalid type: null, expected a sequence at line 1 column 61"},
      {R"({"type":"RegisterHost","payload":{"gamestream_udp_candidates":{"video":null}}})",
       "invalid type: null, expected a sequence at line 1 column 75"},
      {R"({"type":"RegisterHost","payload":{"gamestream_udp_candidates":{"video":[1]}}})",
       "invalid type: integer `1`, expected a string at line 1 column 73"},
      {R"({"type":"RegisterHost","payload":{"gamestream_udp_candidates":{"video":[],"video":[]}}})",
       "duplicate field `video` at line 1 column 81"},
      {R"({"type":"RegisterHost","payload":{"gamestream_udp_candidates":[[],[],[],[]]}})",
       "trailing characters at line 1 column 73"},
      {R"({"type":"RegisterHost","payload":{"gamestream_udp_candidates":"x"}})",
       "invalid type: string \"x\", expected struct GameStreamUdpCandidates at line 1 column 65"},
      {R"({"type":"ConnectionRequest","payload":{"viewer_id":"v","viewer_name":"n","gamestream_first":null}})",
       "invalid type: null, expected a boolean at line 1 column 96"},
      {R"({"type":"ConnectionRequest","payload":{"viewer_id":"v","viewer_name":"n","gamestream_first":"true"}})",
       "invalid type: string \"true\", expected a boolean at line 1 column 98"},
      {R"({"type":"ConnectionRequest","payload":{"codec":null,"codec":"h264"}})",
       "duplicate field `codec` at line 1 column 59"},
      {R"({"type":"ConnectionResponse","payload":{"viewer_id":"v"}})", "missing field `accepted` at line 1 column 56"},
      {R"({"type":"ConnectionResponse","payload":{"gamestream_expires_at_ms":9223372036854775808}})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 86"},
      {R"({"type":"ConnectionResponse","payload":{"gamestream_expires_at_ms":1e3}})",
       "invalid type: floating point `1000.0`, expected i64 at line 1 column 70"},
      {R"({"type":"StartFileTransport","payload":{"target_id":"h"}})", "missing field `viewer_id` at line 1 column 56"},
      {R"({"type":"GameStreamControlRequest","payload":{"request_id":"r","path":"/p"}})",
       "missing field `query` at line 1 column 75"},
      {R"({"type":"GameStreamControlRequest","payload":{"request_id":"r","path":"/p","query":null}})",
       "invalid type: null, expected a map at line 1 column 87"},
      {R"({"type":"GameStreamControlRequest","payload":{"request_id":"r","path":"/p","query":{"a":1}}})",
       "invalid type: integer <masked>, expected a string at line 1 column 89"},
      {R"({"type":"GameStreamControlResponse","payload":{"request_id":"r","status_code":200.0,"body":""}})",
       "invalid type: floating point `200.0`, expected u16 at line 1 column 83"},
      {R"({"type":"RequestLogs","payload":{"request_id":"r","upload_url":"u"}})",
       "missing field `upload_token` at line 1 column 67"},
      {R"({"type":"SdpOffer","payload":{"target_id":null,"sdp":"s"}})",
       "invalid type: null, expected a string at line 1 column 46"},
      {R"({"type":"SdpOffer","payload":{}})", "missing field `target_id` at line 1 column 31"},
      {R"({"type":"SdpAnswer","payload":{"sdp":"a","sdp":1}})", "duplicate field `sdp` at line 1 column 46"},
      {R"({"type":"SdpAnswer","payload":{"SDP":"a"}})", "missing field `sdp` at line 1 column 41"},
      {R"({"type":"IceCandidate","payload":{"candidate":"c","sdp_m_line_index":"0"}})",
       "invalid type: string \"0\", expected u16 at line 1 column 72"},
      {R"({"type":"Registered","payload":{"client_id":"c1"})", "EOF while parsing an object at line 1 column 49"},
      {R"({"type":"Registered","payload":{"client_id":"c1",}})", "trailing comma at line 1 column 50"},
  };
  for (const Case& c : cases) {
    auto m = decode_message(c.input);
    ASSERT_FALSE(m.ok()) << c.input;
    EXPECT_EQ(m.error().display(), c.error) << "input: " << c.input;
  }
}

TEST(SignalingDecode, UnknownVariantNamesAllTwentyOne) {
  const std::string expected =
      "unknown variant `ping`, expected one of `RegisterHost`, `Registered`, `RegisterDevice`, `DeviceRegistered`, "
      "`ConnectionRequest`, `ConnectionResponse`, `ConnectionAccepted`, `StartWebRtcFallback`, `StartFileTransport`, "
      "`StartDataTransport`, `GameStreamControlRequest`, `GameStreamControlResponse`, `SdpOffer`, `SdpAnswer`, "
      "`IceCandidate`, `PeerDisconnected`, `RequestLogs`, `Disconnect`, `Ping`, `Pong`, `Error`";
  auto m = decode_message(R"({"type":"ping","payload":{"x":1}})");
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().display(), expected + " at line 1 column 14");
  EXPECT_EQ(decode_message(R"({"type":{"ping":null}})").error().text, expected);
  EXPECT_EQ(decode_message(R"(["ping",null])").error().text, expected);
  EXPECT_EQ(match_variant("ping").error(), expected);
}

// The payload before "type" reads like the payload after it: the same record, or the same error
// text apart from its position.
TEST(SignalingDecode, PayloadOrderDoesNotMatter) {
  struct P {
    std::string type;
    std::string payload;
  };
  const P cases[] = {
      {"Registered", R"({"client_id":"c1"})"},
      {"Registered", R"({"device_id":"d"})"},
      {"Registered", R"(null)"},
      {"Registered", R"([])"},
      {"Registered", R"({"client_id":"c","client_id":"c"})"},
      {"Ping", R"({})"},
      {"Ping", R"([1])"},
      {"Ping", R"("x")"},
      {"IceCandidate", R"({"from_id":"v","candidate":"c","sdp_m_line_index":0,"extra":[[{}]]})"},
      {"IceCandidate", R"({"candidate":"c","sdp_m_line_index":65536})"},
      {"IceCandidate", R"({"candidate":"c","sdp_m_line_index":-0})"},
      {"RegisterHost", R"({"device_name":"N","device_id":"D","gamestream_udp_candidates":[["v"],[],["c"]]})"},
      {"RegisterHost", R"({"device_name":"N","device_id":"D","gamestream_udp_candidates":[[],[],[],[]]})"},
      {"RegisterHost", R"({"device_name":"N","device_id":"D","gamestream_udp_candidates":{"video":[1]}})"},
      {"GameStreamControlRequest", R"({"request_id":"r","path":"/p","query":{"a":"1","a":"2","launch_token":"t"}})"},
      {"GameStreamControlResponse", R"({"request_id":"r","status_code":65536,"body":""})"},
      {"ConnectionResponse", R"({"viewer_id":"v","accepted":true,"gamestream_expires_at_ms":1.5})"},
      {"StartWebRtcFallback", R"({"viewer_id":"v","reason":"gamestream_endpoint_unavailable","codec":"h265"})"},
  };
  auto text_of = [](const auto& r) { return r.ok() ? std::string("ok") : r.error().text; };
  for (const P& c : cases) {
    auto first = decode_message(R"({"type":")" + c.type + R"(","payload":)" + c.payload + "}");
    auto second = decode_message(R"({"payload":)" + c.payload + R"(,"x":1,"type":")" + c.type + "\"}");
    ASSERT_EQ(text_of(first), text_of(second)) << c.type << " " << c.payload;
    if (first.ok()) {
      EXPECT_TRUE(*first == *second) << c.payload;
    }
    // The same through decode_payload on a parsed value.
    auto idx = match_variant(c.type);
    ASSERT_TRUE(idx.ok());
    Value v;
    messages::Reader r(c.payload);
    ASSERT_TRUE(r.read_value(v, false));
    auto third = decode_payload(*idx, v);
    EXPECT_EQ(text_of(first), text_of(third)) << c.payload;
    if (!third.ok()) {
      EXPECT_FALSE(third.error().has_position());
    }
  }
}

TEST(SignalingDecode, LargeSdpRoundTrips) {
  std::string sdp;
  while (sdp.size() < 300 * 1024) sdp += "a=candidate:1 1 udp 2122260223 192.168.1.2 54321 typ host \"q\" \\ é\r\n";
  SignalingMessage offer = SdpOffer{"viewer", sdp, {}, {}};
  std::string text = encode_message(offer);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.rfind("{\"type\":", 0), 0u);
  auto back = decode_message(text);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(std::get<SdpOffer>(*back).sdp, sdp);
  // Buffered before its type, too.
  auto swapped = decode_message(R"({"payload":{"target_id":"viewer","sdp":)" + messages::to_json(Value(sdp)) +
                                R"(},"type":"SdpOffer"})");
  ASSERT_TRUE(swapped.ok());
  EXPECT_TRUE(*swapped == offer);
}

TEST(SignalingLog, MasksCredentials) {
  EXPECT_EQ(log_form(Ping{}), "Ping");
  EXPECT_EQ(log_form(RequestLogs{"r1", "https://s/u", "secret-token"}),
            "RequestLogs { request_id: \"r1\", upload_url: \"https://s/u\", upload_token: <masked>, from_id: None }");
  EXPECT_EQ(log_form(Registered{"c1", std::string("123-456"), {}}),
            "Registered { client_id: \"c1\", connection_code: Some(<masked>), device_id: None }");
  std::string resp = log_form(ConnectionResponse{"v", true, std::string("tok"), int64_t{5}, std::string("h")});
  EXPECT_EQ(resp,
            "ConnectionResponse { viewer_id: \"v\", accepted: true, gamestream_launch_token: Some(<masked>), "
            "gamestream_expires_at_ms: Some(5), gamestream_host_id: Some(\"h\") }");
  std::string req = log_form(
      GameStreamControlRequest{{}, std::string("v"), "r", "/launch", {{"launch_token", "tok"}, {"uniqueid", "v"}}});
  EXPECT_EQ(req,
            "GameStreamControlRequest { target_id: None, from_id: Some(\"v\"), request_id: \"r\", path: \"/launch\", "
            "query: {\"launch_token\": <masked>, \"uniqueid\": \"v\"} }");
  std::string ans =
      log_form(SdpAnswer{{}, "v=0\r\na=ice-ufrag:abcd\r\na=ice-pwd:SECRETpassword123\r\n", {}, std::string("v")});
  EXPECT_EQ(ans.find("SECRET"), std::string::npos);
  EXPECT_NE(ans.find("a=ice-ufrag:abcd\\r\\na=ice-pwd:<masked>\\r\\n"), std::string::npos) << ans;
  std::string body =
      log_form(GameStreamControlResponse{std::string("v"), {}, "r", 200, "<root><pairing>x</pairing></root>"});
  EXPECT_EQ(body.find("pairing"), std::string::npos);
  EXPECT_NE(body.find("body: <masked, 33 bytes>"), std::string::npos) << body;
  GameStreamUdpCandidates cands;
  cands.video = {"1.2.3.4:5"};
  std::string reg = log_form(RegisterHost{"N", "D", {}, {}, {}, {}, cands});
  EXPECT_NE(
      reg.find("gamestream_udp_candidates: GameStreamUdpCandidates { video: [\"1.2.3.4:5\"], audio: [], control: [] }"),
      std::string::npos)
      << reg;
}

TEST(SignalingLog, RawFramesAreMaskedToo) {
  struct R {
    std::string raw;
    std::string masked;
  };
  const R cases[] = {
      {R"({"type":"RequestLogs","payload":{"request_id":"r","upload_url":"https://s","upload_token" : "tok\"en"}})",
       R"({"type":"RequestLogs","payload":{"request_id":"r","upload_url":"https://s","upload_token" : "<masked>"}})"},
      {R"({"payload":{"upload\u005ftoken":"tok","x":[1,)", R"({"payload":{"upload\u005ftoken":"<masked>","x":[1,)"},
      {R"({"type":"SdpAnswer","payload":{"sdp":"v=0\r\na=ice-pwd:SECRET\r\na=x","from_id":"v"}})",
       R"({"type":"SdpAnswer","payload":{"sdp":"v=0\r\na=ice-pwd:<masked>\r\na=x","from_id":"v"}})"},
      {R"({"type":"Registered","payload":{"client_id":"c","connection_code":"123-456"}})",
       R"({"type":"Registered","payload":{"client_id":"c","connection_code":"<masked>"}})"},
      {R"({"type":"GameStreamControlResponse","payload":{"body":"<x/>","status_code":200}})",
       R"({"type":"GameStreamControlResponse","payload":{"body":"<masked>","status_code":200}})"},
      {R"({"query":{"launch_token":"t","uniqueid":"v"},"upload_token":7})",
       R"({"query":{"launch_token":"<masked>","uniqueid":"v"},"upload_token":7})"},
      {R"({"upload_token":"unterminated)", R"({"upload_token":"<masked>)"},
  };
  for (const R& c : cases) EXPECT_EQ(mask_raw_text(c.raw), c.masked);
}

}  // namespace

namespace {

using namespace signaling;
using namespace signaling::msg;

// JSON text of s with every character written as a \u escape, so the reader must resolve it.
std::string escaped(const std::string& s) {
  std::string out;
  char buf[8];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "\\u%04x", c);
    out += buf;
  }
  return out;
}

TEST(SignalingDecode, EscapedMapKeysSurviveTheirValues) {
  // Keys and values of every length around the small-string buffer, read from escapes.
  for (std::size_t key_len : {1, 12, 15, 16, 40, 300}) {
    for (std::size_t value_len : {std::size_t{1}, key_len + 1, key_len * 4}) {
      std::string key(key_len, 'k'), value(value_len, 'v');
      key[0] = 'K';
      std::string text = R"({"type":"GameStreamControlRequest","payload":{"request_id":"r","path":"/p","query":{")" +
                         escaped(key) + R"(":")" + escaped(value) + R"(","b":"2"}}})";
      auto m = decode_message(text);
      ASSERT_TRUE(m.ok()) << m.error().display();
      const auto& q = std::get<GameStreamControlRequest>(*m).query;
      EXPECT_EQ(q, (std::map<std::string, std::string>{{key, value}, {"b", "2"}})) << key_len << "/" << value_len;
    }
  }
  // An escaped credential key is still recognised, so its value stays masked.
  auto m =
      decode_message(R"({"type":"GameStreamControlRequest","payload":{"request_id":"r","path":"/launch","query":{")" +
                     escaped("launch_token") + R"(":")" + escaped("TOKEN-VALUE-123") + R"("}}})");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(log_form(*m).find("TOKEN"), std::string::npos) << log_form(*m);
}

TEST(SignalingDecode, ErrorsNeverShowCredentialsAndStaySmall) {
  struct C {
    std::string text;
    std::string hidden;
  };
  const C cases[] = {
      {R"({"type":"Registered","payload":{"client_id":"c","connection_code":918273645,"device_id":null}})",
       "918273645"},
      {R"({"type":"ConnectionResponse","payload":{"viewer_id":"v","accepted":true,"gamestream_launch_token":7.25}})",
       "7.25"},
      {R"({"type":"RequestLogs","payload":{"request_id":"r","upload_url":"u","upload_token":918273645}})", "918273645"},
      {R"({"type":"GameStreamControlRequest","payload":{"request_id":"r","path":"/p","query":{"launch_token":918273645}}})",
       "918273645"},
      // Buffered before its type, the payload goes the other reading path.
      {R"({"payload":{"client_id":"c","connection_code":918273645,"device_id":null},"type":"Registered"})",
       "918273645"},
  };
  for (const C& c : cases) {
    auto m = decode_message(c.text);
    ASSERT_FALSE(m.ok()) << c.text;
    EXPECT_EQ(m.error().display().find(c.hidden), std::string::npos) << m.error().display();
    EXPECT_NE(m.error().display().find("<masked>"), std::string::npos) << m.error().display();
  }
  // Outside values of any size give errors of bounded size that still say how long they were.
  std::string big(8u << 20, 'x');
  for (const std::string& text :
       {R"({"type":")" + big + R"("})", R"({"type":"Error","payload":{"message":[")" + big + R"("]}})",
        R"({"type":"Error","payload":{"message":7},"x":")" + big + "\"}"}) {
    auto m = decode_message(text);
    ASSERT_FALSE(m.ok());
    EXPECT_LT(m.error().display().size(), 1024u) << m.error().display().substr(0, 200);
  }
  auto m = decode_message(R"({"type":")" + big + R"("})");
  EXPECT_NE(m.error().text.find("... (8388608 bytes)`"), std::string::npos) << m.error().text.substr(0, 200);
}

TEST(SignalingLog, MasksPairingSecretsAndEveryFormOfTheIcePassword) {
  std::string req = log_form(GameStreamControlRequest{{},
                                                      std::string("v"),
                                                      "r",
                                                      "/pair",
                                                      {{"clientpairingsecret", "S1"},
                                                       {"salt", "S2"},
                                                       {"rikey", "S3"},
                                                       {"serverchallengeresp", "S4"},
                                                       {"uniqueid", "u"}}});
  for (const char* s : {"S1", "S2", "S3", "S4"}) EXPECT_EQ(req.find(s), std::string::npos) << req;
  EXPECT_NE(req.find("\"uniqueid\": \"u\""), std::string::npos) << req;
  for (std::string line : {"a=ice-pwd:SECRET", "A=ICE-PWD:SECRET", "  a=Ice-Pwd:SECRET", "\ta=ice-pwd:SECRET"}) {
    std::string sdp = "v=0\r\n" + line + "\r\na=ice-ufrag:u\r\n";
    std::string form = log_form(SdpOffer{std::string("v"), sdp, {}});
    EXPECT_EQ(form.find("SECRET"), std::string::npos) << form;
    EXPECT_NE(form.find("a=ice-ufrag:u"), std::string::npos) << form;
    std::string raw = mask_raw_text(R"({"type":"SdpOffer","payload":{"sdp":")" + line + R"(\r\n"}})");
    EXPECT_EQ(raw.find("SECRET"), std::string::npos) << raw;
  }
  EXPECT_EQ(mask_raw_text(R"({"query":{"clientpairingsecret":"abc"}})"),
            R"({"query":{"clientpairingsecret":"<masked>"}})");
}

}  // namespace
