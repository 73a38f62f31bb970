// The app's signaling messages: the exact texts it writes, that the host's reader takes each
// message it receives from the app to the same values, and what the app reads of the host's.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "messages/app_signaling.h"
#include "messages/json.h"
#include "messages/signaling.h"
#include "messages/writer.h"

namespace {

using namespace signaling;

struct Case {
  app::AppMessage sent;
  std::string text;
  // What the host reads from the text; none for what only the server reads.
  std::optional<SignalingMessage> host_reads;
};

TEST(AppSignaling, WrittenTextsAndTheHostsReading) {
  GameStreamUdpCandidates udp;
  udp.video = {"10.0.0.2:47998"};
  udp.audio = {"10.0.0.2:48000"};
  udp.control = {"10.0.0.2:47999"};
  msg::RegisterHost host_plain{"box", "dev-1", std::string("dev-1"), {"10.0.0.2"}, {}, {}, {}};
  msg::RegisterHost host_gs{"box", "dev-1", {}, {"10.0.0.2"}, uint16_t{47989}, std::string("ab12"), udp};
  msg::GameStreamControlRequest control{
      std::string("h1"), {}, "r1", "/launch", {{"appid", "1"}, {"mode", "1920x1080x60"}}};

  const Case cases[] = {
      {app::RegisterViewer{"Anna's PC", "dev-1"},
       R"({"type":"RegisterViewer","payload":{"device_name":"Anna's PC","device_id":"dev-1"}})", std::nullopt},
      {msg::RegisterHost{"box", "dev-1", std::string("dev-1"), {"10.0.0.2"}, {}, {}, {}},
       R"({"type":"RegisterHost","payload":{"device_name":"box","device_id":"dev-1","persistent_device_id":"dev-1",)"
       R"("gamestream_addresses":["10.0.0.2"],"gamestream_port":null,"gamestream_cert_sha256":null,)"
       R"("gamestream_udp_candidates":{"video":[],"audio":[],"control":[]}}})",
       host_plain},
      {msg::RegisterHost{"box", "dev-1", {}, {"10.0.0.2"}, uint16_t{47989}, std::string("ab12"), udp},
       R"({"type":"RegisterHost","payload":{"device_name":"box","device_id":"dev-1","gamestream_addresses":["10.0.0.2"],)"
       R"("gamestream_port":47989,"gamestream_cert_sha256":"ab12","gamestream_udp_candidates":)"
       R"({"video":["10.0.0.2:47998"],"audio":["10.0.0.2:48000"],"control":["10.0.0.2:47999"]}}})",
       host_gs},
      {msg::SdpOffer{"v1", "v=0\r\n", {}, {}}, R"({"type":"SdpOffer","payload":{"target_id":"v1","sdp":"v=0\r\n"}})",
       msg::SdpOffer{"v1", "v=0\r\n", {}, {}}},
      {msg::SdpAnswer{std::string("h1"), "a", std::string("file"), {}},
       R"({"type":"SdpAnswer","payload":{"target_id":"h1","sdp":"a","connection_id":"file"}})",
       msg::SdpAnswer{std::string("h1"), "a", std::string("file"), {}}},
      {app::IceCandidate{"h1", "candidate:1", {}, {}, {}},
       R"({"type":"IceCandidate","payload":{"target_id":"h1","candidate":"candidate:1","sdp_mid":null,"sdp_m_line_index":null}})",
       msg::IceCandidate{std::string("h1"), "candidate:1", {}, {}, {}, {}}},
      {app::IceCandidate{"h1", "c", std::string("0"), 1, std::string("data")},
       R"({"type":"IceCandidate","payload":{"target_id":"h1","candidate":"c","sdp_mid":"0","sdp_m_line_index":1,"connection_id":"data"}})",
       msg::IceCandidate{std::string("h1"), "c", std::string("0"), uint16_t{1}, std::string("data"), {}}},
      {msg::ConnectionResponse{"v1", true, {}, {}, {}},
       R"({"type":"ConnectionResponse","payload":{"viewer_id":"v1","accepted":true,"gamestream_launch_token":null,)"
       R"("gamestream_expires_at_ms":null,"gamestream_host_id":null}})",
       msg::ConnectionResponse{"v1", true, {}, {}, {}}},
      {msg::ConnectionResponse{"v1", true, std::string("tok"), int64_t{1700000000000}, std::string("h")},
       R"({"type":"ConnectionResponse","payload":{"viewer_id":"v1","accepted":true,"gamestream_launch_token":"tok",)"
       R"("gamestream_expires_at_ms":1700000000000,"gamestream_host_id":"h"}})",
       msg::ConnectionResponse{"v1", true, std::string("tok"), int64_t{1700000000000}, std::string("h")}},
      // A refusal carries no GameStream keys.
      {msg::ConnectionResponse{"v1", false, {}, {}, {}},
       R"({"type":"ConnectionResponse","payload":{"viewer_id":"v1","accepted":false}})",
       msg::ConnectionResponse{"v1", false, {}, {}, {}}},
      {app::StartFileTransport{"h1"}, R"({"type":"StartFileTransport","payload":{"target_id":"h1"}})", std::nullopt},
      {app::StartDataTransport{"h1"}, R"({"type":"StartDataTransport","payload":{"target_id":"h1"}})", std::nullopt},
      {app::GameStreamControlRequest{"h1", "r1", "/launch", {{"mode", "1920x1080x60"}, {"appid", "1"}}},
       R"({"type":"GameStreamControlRequest","payload":{"target_id":"h1","request_id":"r1","path":"/launch",)"
       R"("query":{"mode":"1920x1080x60","appid":"1"}}})",
       control},
      {msg::GameStreamControlResponse{std::string("v1"), {}, "r1", 200, "<root/>"},
       R"({"type":"GameStreamControlResponse","payload":{"target_id":"v1","request_id":"r1","status_code":200,"body":"<root/>"}})",
       msg::GameStreamControlResponse{std::string("v1"), {}, "r1", 200, "<root/>"}},
      {app::Ping{}, R"({"type":"Ping","payload":null})", msg::Ping{}},
      {app::Disconnect{}, R"({"type":"Disconnect","payload":null})", msg::Disconnect{}},
  };
  for (const Case& c : cases) {
    const std::string text = app::encode_app_message(c.sent);
    EXPECT_EQ(text, c.text);
    if (!c.host_reads) continue;
    auto type = match_variant(app::type_name(c.sent));
    ASSERT_TRUE(type.ok()) << c.text;
    auto read = decode_message(text);
    ASSERT_TRUE(read.ok()) << c.text << ": " << read.error().text;
    EXPECT_EQ(read->index(), *type) << c.text;
    EXPECT_EQ(*read, *c.host_reads) << c.text;
  }
}

// The host's and the server's messages that the app reads itself, written by the host's writer.
TEST(AppSignaling, WhatTheAppReadsOfTheHostsMessages) {
  auto payload_of = [](const SignalingMessage& m) {
    auto v = messages::parse_json_value(encode_message(m));
    EXPECT_TRUE(v.ok());
    const messages::Value* p = v->find("payload");
    return p ? *p : messages::Value();
  };
  const messages::Value error = payload_of(msg::Error{"unauthorized"});
  EXPECT_EQ(*app::read_server_error(&error), (app::ServerError{std::nullopt, std::string("unauthorized")}));
  const messages::Value reply =
      payload_of(msg::GameStreamControlResponse{std::string("v1"), std::string("h1"), "r1", 503, "<x/>"});
  EXPECT_EQ(*app::read_control_reply(&reply),
            (app::ControlReply{std::string("h1"), std::string("r1"), 503.0, std::string("<x/>")}));
  const messages::Value logs = payload_of(msg::RequestLogs{"r", "https://x/u", "t", {}});
  EXPECT_EQ(app::read_log_request(&logs), (app::LogRequest{"r", "https://x/u", "t"}));
  const messages::Value relayed = payload_of(msg::RequestLogs{"r", "https://x/u", "t", std::string("peer")});
  EXPECT_TRUE(app::relayed_from_peer(&relayed));
  EXPECT_FALSE(app::read_log_request(&relayed));

  // Other kinds than the host writes.
  auto odd = messages::parse_json_value(R"({"code":7,"status_code":200.9,"from_id":null})");
  EXPECT_EQ(app::read_server_error(&*odd).error(), "field \"code\" is not a string");
  EXPECT_EQ(app::read_control_reply(&*odd)->status_code, 200.0);
  EXPECT_FALSE(app::relayed_from_peer(&*odd));
  EXPECT_EQ(*app::read_server_error(nullptr), app::ServerError{});
}

// A server frame as the app's signaling service takes it: the envelope's refusals with the texts
// it logs, the kinds it reads itself, and what it passes on unread, the host's decode_message
// notwithstanding.
TEST(AppSignaling, IncomingFramesByTheAppsRules) {
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"([1])", "not a JSON object"},
      {R"({"type":7})", "\"type\" is not a string"},
      {R"({"type":"Registered","payload":[]})", "\"payload\" is not an object"},
      {R"({"type":"Error","payload":"x"})", "\"payload\" is not an object"},
  };
  for (const auto& [text, why] : refused) {
    auto in = app::read_incoming(*messages::parse_json_value(text));
    ASSERT_FALSE(in.ok()) << text;
    EXPECT_EQ(in.error(), why) << text;
  }

  struct Taken {
    std::string text, type;
    std::size_t kind;  // index into IncomingKind
  };
  using K = app::IncomingKind;
  auto index_of = [](auto alt) { return K(alt).index(); };
  const std::vector<Taken> taken = {
      {R"({"type":"Registered","payload":{"client_id":5}})", "Registered", index_of(msg::Registered{})},
      {R"({"type":"Pong"})", "Pong", index_of(app::incoming::Pong{})},
      {R"({"type":"RequestLogs","payload":{"from_id":"p"}})", "RequestLogs", index_of(app::incoming::RequestLogs{})},
      {R"({"type":"SdpOffer","payload":7})", "SdpOffer", index_of(app::incoming::SdpOffer{})},
      {R"({"type":"IceCandidate"})", "IceCandidate", index_of(app::incoming::IceCandidate{})},
      {R"({"type":"GameStreamControlResponse"})", "GameStreamControlResponse",
       index_of(app::incoming::GameStreamControlResponse{})},
      {R"({"type":"Error","payload":null})", "Error", index_of(app::incoming::Error{})},
      {R"({"type":"GameStreamEndpoint","payload":[]})", "GameStreamEndpoint", index_of(app::incoming::Other{})},
      {R"({"type":"PeerDisconnected","payload":{}})", "PeerDisconnected", index_of(app::incoming::Other{})},
      {R"({"payload":{}})", "", index_of(app::incoming::Other{})},
  };
  for (const auto& t : taken) {
    auto in = app::read_incoming(*messages::parse_json_value(t.text));
    ASSERT_TRUE(in.ok()) << t.text;
    EXPECT_EQ(in->type, t.type);
    EXPECT_EQ(in->kind.index(), t.kind) << t.text;
  }
  // The server's own kinds are none of the host's variants.
  EXPECT_FALSE(decode_message(taken[7].text).ok());
  // The app's rules: a client id of another type is none, a relayed log request is marked, a
  // reply or an error of the wrong member types carries the text the app logs.
  EXPECT_EQ(std::get<msg::Registered>(app::read_incoming(*messages::parse_json_value(taken[0].text))->kind).client_id,
            "");
  const auto logs = app::read_incoming(*messages::parse_json_value(taken[2].text));
  EXPECT_TRUE(std::get<app::incoming::RequestLogs>(logs->kind).relayed);
  EXPECT_FALSE(std::get<app::incoming::RequestLogs>(logs->kind).request);
  const auto error = app::read_incoming(*messages::parse_json_value(R"({"type":"Error","payload":{"code":7}})"));
  EXPECT_EQ(std::get<app::incoming::Error>(error->kind).error.error(), "field \"code\" is not a string");
  EXPECT_TRUE(
      std::get<app::incoming::Error>(app::read_incoming(*messages::parse_json_value(taken[6].text))->kind).error);
}

// One reader of Registered for the host service and the app. What the server writes reads back
// the same under both ends' rules; where the rules differ, each end's outcome.
TEST(Registered, OneReaderUnderEitherEndsRules) {
  using R = RegisteredRules;
  const msg::Registered written[] = {{"c1", std::string("123 456 789"), std::string("dev-1")},
                                     {"c2", std::nullopt, std::nullopt}};
  for (const msg::Registered& sent : written) {
    const std::string text = encode_message(SignalingMessage{sent});
    auto host = decode_message(text);
    ASSERT_TRUE(host.ok()) << text;
    EXPECT_TRUE(*host == SignalingMessage{sent}) << text;
    auto v = messages::parse_json_value(text);
    ASSERT_TRUE(v.ok());
    for (R rules : {R::HostService, R::App}) {
      auto read = read_registered(v->find("payload"), rules);
      ASSERT_TRUE(read.ok()) << text;
      EXPECT_EQ(*read, sent) << text;
    }
  }

  struct Differ {
    std::optional<std::string> payload;  // none: no object payload
    std::string host_error;              // empty: the host reads what the app does, blanks kept
    msg::Registered host;
    msg::Registered app;
  };
  const Differ cases[] = {
      // A blank id is none to the app only; a code is kept as sent by both.
      {R"({"client_id":" \t\u3000\u00a0","connection_code":" ","device_id":"\u00a0"})",
       "",
       {" \t\u3000\u00a0", std::string(" "), std::string("\u00a0")},
       {"", std::string(" "), std::nullopt}},
      {R"({"client_id":"","device_id":""})", "", {"", std::nullopt, std::string("")}, {"", std::nullopt, std::nullopt}},
      // What is neither blank nor white space by the Unicode rule stays an id at both.
      {R"({"client_id":" c\u00a0","device_id":"\u200b"})",
       "",
       {" c\u00a0", std::nullopt, std::string("\u200b")},
       {" c\u00a0", std::nullopt, std::string("\u200b")}},
      // A member of another type fails the host's reading; to the app it was not sent.
      {R"({"client_id":"c","device_id":7})", "invalid type: integer `7`, expected a string", {}, {"c", {}, {}}},
      {R"({"client_id":5,"connection_code":"1"})",
       "invalid type: integer `5`, expected a string",
       {},
       {"", std::string("1"), {}}},
      {R"({"client_id":"c","connection_code":918273645})",
       "invalid type: integer <masked>, expected a string",
       {},
       {"c", {}, {}}},
      // What is missing fails the host's reading and is the app's to notice.
      {R"({"connection_code":"1"})", "missing field `client_id`", {}, {"", std::string("1"), {}}},
      {R"([])", "invalid type: sequence, expected struct variant SignalingMessage::Registered", {}, {}},
      {std::nullopt, "missing field `payload`", {}, {}},
  };
  for (const Differ& c : cases) {
    std::optional<messages::Value> payload;
    if (c.payload) payload = messages::parse_json_value(*c.payload).value();
    const messages::Value* p = payload ? &*payload : nullptr;
    const std::string label = c.payload.value_or("(none)");
    auto host = read_registered(p, R::HostService);
    if (c.host_error.empty()) {
      ASSERT_TRUE(host.ok()) << label << ": " << host.error().display();
      EXPECT_EQ(*host, c.host) << label;
    } else {
      ASSERT_FALSE(host.ok()) << label;
      EXPECT_EQ(host.error().display(), c.host_error) << label;
    }
    auto app = read_registered(p, R::App);
    ASSERT_TRUE(app.ok()) << label;
    EXPECT_EQ(*app, c.app) << label;
  }
}

// The viewer's requests to the server keep the keys in byte order they have always had.
TEST(AppSignaling, TheViewersOwnRequestsToTheServer) {
  EXPECT_EQ(
      messages::to_json(app::direct_connect_request("dev-9", "", "h265", true)),
      R"({"payload":{"codec":"h265","gamestream_first":true,"pin":"","target_device_id":"dev-9"},"type":"DirectConnectRequest"})");
  EXPECT_EQ(
      messages::to_json(app::viewer_webrtc_fallback("h1", "gamestream_endpoint_unavailable", "h264")),
      R"({"payload":{"codec":"h264","reason":"gamestream_endpoint_unavailable","target_id":"h1"},"type":"StartWebRtcFallback"})");
}

}  // namespace
