// GameStream setup calls over signaling: the builders' rules as tables and the correlator's limits
// (the exchange at the relay is the GameStream client's relay test).
#include "gamestream_control.h"

#include <gtest/gtest.h>

#include "app_test_relay.h"
#include "messages/json.h"
#include "clock.h"
#include "signaling_service.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using testing::TestPorts;

const QString kUuid = "6f1c2a4e-93b0-4d5e-8a71-0c2f3e4d5a6b";

template <class Build>
QString errorOf(Build&& build) {
  auto built = build();
  return built.ok() ? QString() : QString::fromStdString(built.err().name + ": " + built.err().text);
}

TEST(GameStreamControlBuilder, RefusesWhatBreaksTheWireRulesInOrder) {
  auto q = [](int n, int keyLen, int valueLen) {
    GameStreamQuery query;
    for (int i = 0; i < n; ++i)
      query.push_back({QString(keyLen - 2, 'k') + QString::number(10 + i), QString(valueLen, 'v')});
    return query;
  };
  struct Row {
    QString path;
    GameStreamQuery query;
    QString requestId, target, error;
  } rows[] = {
      {"/launch", {}, kUuid, "", "targetId: must not be empty"},
      {"/launch", {}, "not-a-uuid", "h", "requestId: must be a UUID"},
      {"/launch", {}, "6f1c2a4e-93b0-6d5e-8a71-0c2f3e4d5a6b", "h", "requestId: must be a UUID"},
      {"/pair", {}, kUuid, "h", "path: is not a setup RPC path"},
      {"/serverinfo", q(16, 4, 4), kUuid, "h", ""},
      {"/serverinfo", q(17, 4, 4), kUuid, "h", "query: has too many entries"},
      {"/serverinfo", {{QString(64, 'a'), "1"}}, kUuid, "h", ""},
      {"/serverinfo", {{QString(65, 'a'), "1"}}, kUuid, "h", "query: contains an invalid key"},
      {"/serverinfo", {{"a.b", "1"}}, kUuid, "h", "query: contains an invalid key"},
      {"/serverinfo", {{"a b", "1"}}, kUuid, "h", "query: contains an invalid key"},
      {"/serverinfo", {{"k", QString(2048, 'v')}}, kUuid, "h", ""},
      {"/serverinfo", {{"k", "a\tb"}}, kUuid, "h", "query: contains an invalid value"},
      {"/serverinfo", {{"k", "a\nb"}}, kUuid, "h", "query: contains an invalid value"},
      {"/serverinfo", {{"k", QString(QChar(0x85))}}, kUuid, "h", "query: contains an invalid value"},
      {"/serverinfo", q(16, 10, 600), kUuid, "h", "query: is too large"},
      {"/cancel", {}, kUuid.toUpper(), "h", ""},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(errorOf([&] { return buildGameStreamControlRequestMessage(r.path, r.query, r.requestId, r.target); }),
              r.error)
        << r.path.toStdString() << " " << r.requestId.toStdString();
  }
  auto built = buildGameStreamControlRequestMessage("/launch", {{"z", "1"}, {"a", "2"}}, kUuid, "h1");
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(*built, R"({"type":"GameStreamControlRequest","payload":{"target_id":"h1","request_id":")" +
                        kUuid.toStdString() + R"(","path":"/launch","query":{"z":"1","a":"2"}}})");
}

TEST(GameStreamControlBuilder, TheLocalHostModesAnswerIsCheckedBeforeSending) {
  struct Row {
    QString target, requestId;
    std::int64_t status;
    QString body, error;
  } rows[] = {
      {"v", "6f1c2a4e-93b0-6d5e-8a71-0c2f3e4d5a6b", 200, "", ": Invalid GameStream control response route"},
      {"", kUuid, 200, "", ": Invalid GameStream control response route"},
      {"v", kUuid, 600, "", "statusCode: must be 100..599"},
      {"v", kUuid, 99, "", "statusCode: must be 100..599"},
      {"v", kUuid, 200, QString(65537, 'x'), "body: exceeds 64 KiB"},
      {"v", kUuid.toUpper(), 599, QString(65536, 'x'), ""},
  };
  for (const Row& r : rows)
    EXPECT_EQ(errorOf([&] { return buildGameStreamControlResponseMessage(r.target, r.requestId, r.status, r.body); }),
              r.error)
        << r.status;
}

TEST(GameStreamControlCorrelatorTest, SixteenWaitAtOnceAndTheTimerFailsTheRest) {
  Clock clock;
  clock.pause();
  {
    GameStreamControlCorrelator c(clock);
    std::vector<Future<base::Result<GameStreamControlResponse>>> waiting;
    for (int i = 0; i < 16; ++i) waiting.push_back(c.registerRequest(QString::number(i), "h", 1s));
    auto refused = c.registerRequest("16", "h", 1s);
    ASSERT_TRUE(refused.done());
    EXPECT_EQ(testing::failureText(refused), "Too many pending GameStream control requests");
    EXPECT_TRUE(c.complete({"h", "0", 200, "ok"}));
    EXPECT_EQ(testing::failureText(c.registerRequest("3", "h", 1s)), "Duplicate GameStream control request id");
    auto later = c.registerRequest("16", "h", 1s);
    EXPECT_FALSE(later.done());
    EXPECT_FALSE(c.complete({"other", "1", 200, ""}));
    clock.advance(999);
    EXPECT_FALSE(waiting[1].done());
    clock.advance(1);
    ASSERT_TRUE(waiting[1].done());
    EXPECT_EQ(testing::failureText(waiting[1]), "GameStream control request timed out");
    EXPECT_EQ(waiting[1].get().kind(), base::ErrorKind::timed_out);
    EXPECT_EQ(c.pendingCount(), 0);
    c.close();
    EXPECT_EQ(testing::failureText(c.registerRequest("x", "h", 1s)), "GameStream control correlator is closed");
  }
}

TEST(GameStreamControlRequestTimeout, FifteenSecondsIsTheLongestAndZeroIsRefused) {
  Clock clock;
  TestPorts ports("http://127.0.0.1:9");
  SignalingService s(ports.ports, clock);
  auto text = [&](std::chrono::microseconds t) {
    auto r = s.gameStreamControlRequest("h", "/serverinfo", {}, t);
    return r.done() ? testing::failureText(r) : QString("pending");
  };
  EXPECT_EQ(text(15s + 1us), "must be between 1ms and 15s");
  EXPECT_EQ(text(0us), "must be between 1ms and 15s");
  // Accepted, then refused only because no connection is up.
  EXPECT_EQ(text(15s), "Not connected to signaling server");
  EXPECT_EQ(s.correlator().pendingCount(), 0);
}

}  // namespace
}  // namespace app
