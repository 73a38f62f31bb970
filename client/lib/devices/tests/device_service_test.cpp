// The device service against the relay (lookups, offline hosts, PINs) and against a scripted
// HTTP server for what the relay never does (broken items, held replies, the exact request).
#include "device_service.h"
#include "devices_screen_model.h"
#include "home_model.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <deque>

#include "app_test_relay.h"
#include "messages/json.h"
#include "clock.h"
#include "signaling_service.h"

namespace app {
namespace {

using namespace app::testing;

// The future once done (the test fails when it never ends).
template <class T>
Future<T> await(Future<T> f, int limitMs = 10000) {
  EXPECT_TRUE(settle(f, limitMs));
  return f;
}
template <class T>
bool succeeded(const Future<base::Result<T>>& f) {
  return f.done() && f.get().ok();
}
template <class T>
std::string why(const Future<base::Result<T>>& f) {
  return f.get().error();
}

// One HTTP/1.1 server whose replies the test queues; it records each request's head.
class ScriptedHttp {
 public:
  struct Reply {
    int status;
    QByteArray body;
    bool hold = false;  // never answer
  };
  ScriptedHttp() {
    server.listen(QHostAddress::LocalHost);
    QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
      while (QTcpSocket* s = server.nextPendingConnection()) {
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s, buffer] {
          buffer->append(s->readAll());
          int end = buffer->indexOf("\r\n\r\n");
          if (end < 0) return;
          QByteArray head = buffer->left(end);
          int length = 0;
          for (const QByteArray& line : head.split('\n'))
            if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toInt();
          if (buffer->size() < end + 4 + length) return;
          heads.push_back(QString::fromUtf8(head));
          buffer->remove(0, end + 4 + length);
          Reply r = replies.empty() ? Reply{500, "{}"} : replies.front();
          if (!replies.empty()) replies.pop_front();
          if (r.hold) return;
          s->write("HTTP/1.1 " + QByteArray::number(r.status) +
                   " X\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(r.body.size()) +
                   "\r\n\r\n" + r.body);
        });
      }
    });
  }
  QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort()); }

  QTcpServer server;
  std::deque<Reply> replies;
  std::vector<QString> heads;
};

const QByteArray kItem =
    R"({"id":"d1","access_id":"123456789","name":"box","platform":"Linux","last_seen":"2026-12-16T10:00:00Z"})";

TEST(DeviceParse, OptionalFlagsDefaultToFalseAndPlatformsGetTheirSigns) {
  auto parsed = messages::parse_json_value(kItem.toStdString());
  ASSERT_TRUE(parsed.ok());
  std::optional<Device> d = Device::fromJson(*parsed);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->isOnline);
  EXPECT_FALSE(d->hasPin);
  struct Row {
    const char* platform;
    QString sign;
  } rows[] = {{"WINDOWS", QStringLiteral("\U0001F5A5\uFE0F")}, {"linux", QStringLiteral("\U0001F427")},
              {"macOS", QStringLiteral("\U0001F34E")},         {"iOS", QStringLiteral("\U0001F4F1")},
              {"android", QStringLiteral("\U0001F4F1")},       {"beos", QStringLiteral("\U0001F4BB")}};
  for (const Row& r : rows) {
    d->platform = r.platform;
    EXPECT_EQ(d->platformIcon(), r.sign) << r.platform;
  }
  for (const char* broken :
       {R"({"id":"d1","access_id":"1","name":"n","platform":"p"})",
        R"({"id":"d1","access_id":"1","name":"n","platform":"p","last_seen":"yesterday"})",
        R"({"id":"d1","access_id":"1","name":"n","platform":"p","last_seen":"2026-01-01T00:00:00Z","is_online":"yes"})",
        R"({"id":1,"access_id":"1","name":"n","platform":"p","last_seen":"2026-01-01T00:00:00Z"})"}) {
    auto v = messages::parse_json_value(broken);
    ASSERT_TRUE(v.ok());
    EXPECT_FALSE(Device::fromJson(*v)) << broken;
  }
}

TEST(DeviceScripted, ABrokenItemFailsTheFetchAndKeepsTheOldList) {
  ScriptedHttp http;
  TestPorts ports(http.url());  // no token
  Clock clock;
  DevicesNotifier notifier;
  DeviceService devices(ports.ports, notifier, clock);
  http.replies.push_back({200, "[" + kItem + "]"});
  ASSERT_TRUE(succeeded(await(devices.fetchDevices())));
  ASSERT_EQ(notifier.state().devices.size(), 1u);
  QByteArray broken = kItem;
  broken.replace(R"(,"last_seen":"2026-12-16T10:00:00Z")", "");
  http.replies.push_back({200, "[" + kItem + "," + broken + "]"});
  ASSERT_FALSE(succeeded(await(devices.fetchDevices())));
  EXPECT_EQ(notifier.state().error, QString("Failed to fetch devices"));
  EXPECT_FALSE(notifier.state().isLoading);
  EXPECT_EQ(notifier.state().devices.size(), 1u);
  // Without a token no Authorization header goes out.
  ASSERT_EQ(http.heads.size(), 2u);
  for (const QString& head : http.heads) EXPECT_FALSE(head.toLower().contains("authorization:")) << head.toStdString();
}

TEST(DeviceScripted, TheIdIsOnePathSegmentAndTheTokenABearer) {
  ScriptedHttp http;
  TestPorts ports(http.url(), "tok-1");
  Clock clock;
  DevicesNotifier notifier;
  DeviceService devices(ports.ports, notifier, clock);
  http.replies.push_back({201, kItem});
  http.replies.push_back({200, "{}"});
  ASSERT_TRUE(succeeded(await(devices.fetchDevice("a/b c?d"))));
  ASSERT_TRUE(succeeded(await(devices.setDevicePin("a/b", "1234"))));
  ASSERT_EQ(http.heads.size(), 2u);
  EXPECT_TRUE(http.heads[0].startsWith("GET /api/devices/a%2Fb%20c%3Fd HTTP/1.1")) << http.heads[0].toStdString();
  EXPECT_TRUE(http.heads[0].contains("Authorization: Bearer tok-1"));
  EXPECT_TRUE(http.heads[1].startsWith("POST /api/devices/a%2Fb/pin HTTP/1.1")) << http.heads[1].toStdString();
  EXPECT_TRUE(http.heads[1].contains("Content-Type: application/json"));
}

TEST(DeviceScripted, TheTokenGoesOnlyOverTlsOrToThisMachine) {
  TestPorts ports("http://10.1.2.3:8080", "tok");
  Clock clock;
  DevicesNotifier notifier;
  DeviceService devices(ports.ports, notifier, clock);
  Future<base::Result<Device>> f = devices.fetchDevice("d1");
  ASSERT_TRUE(settle(f));
  EXPECT_NE(why(f).find("only https/wss"), std::string::npos) << why(f);
}

TEST(DeviceScripted, ARequestWithoutAReplyFailsAt15Seconds) {
  ScriptedHttp http;
  TestPorts ports(http.url(), "tok");
  Clock clock;
  DevicesNotifier notifier;
  DeviceService devices(ports.ports, notifier, clock);
  http.replies.push_back({0, {}, true});
  clock.pause();
  Future<base::Result<Device>> out = devices.fetchDevice("d1");
  ASSERT_TRUE(spinUntil([&] { return http.heads.size() == 1; }));
  clock.advance(14'999);
  drainEvents();
  EXPECT_FALSE(out.done());
  clock.advance(1);
  ASSERT_TRUE(settle(out));
  EXPECT_EQ(why(out), "Request timed out after 15s");
}

// The relay with one host ("box") and this app's device service signed in there.
class RelayWithHost : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(code.size(), 9) << relay.error(); }
  TestRelay relay;
  TestPorts ports{relay.url(), relay.token()};
  Clock clock;
  DevicesNotifier notifier;
  DeviceService devices{ports.ports, notifier, clock};
  RelayHost box{relay, "box", clock};
  const QString code = box.accessId;
};

TEST_F(RelayWithHost, LookupsByAccessIdAsPeopleTypeThem) {
  const QString typed = " " + code.left(3) + "-" + code.mid(3, 3) + " " + code.mid(6) + " ";
  auto found = await(devices.resolveAccessId(typed));
  ASSERT_TRUE(succeeded(found)) << why(found);
  EXPECT_EQ(found.get()->accessId, code);
  EXPECT_TRUE(found.get()->isOnline);

  for (const QString& wrong : {code.left(8), code + "1", QString("abc")}) {
    auto p = devices.resolveAccessId(wrong);
    ASSERT_TRUE(p.done()) << "no request is made for " << wrong.toStdString();
    EXPECT_EQ(why(p), "Enter the 9-digit ID");
  }
  const QString unknown = code == "100000000" ? "100000001" : "100000000";
  EXPECT_EQ(why(await(devices.resolveAccessId(unknown))), "ID not found");

  ASSERT_TRUE(succeeded(await(devices.setDevicePin(found.get()->id, "12345"))));
  ASSERT_TRUE(succeeded(await(devices.fetchDevices())));
  auto online = notifier.state().onlineDevices();
  ASSERT_EQ(online.size(), 1u);
  EXPECT_TRUE(online[0].hasPin);

  box.leave();
  ASSERT_TRUE(spinUntil([&] {
    auto o = await(devices.resolveAccessId(code));
    return why(o) == "The other device is offline";
  }));
}

// Device requests refused with 401: the sign-in is asked to renew the token and the request goes
// once more; a sign-in that cannot be renewed, or a renewed token refused as well, is said as a
// session that expired, never "HTTP 401".
TEST(DeviceRelay, ARefusedAccessTokenIsRenewedAndTheRequestSentOnceMore) {
  TestRelay relay;
  ASSERT_TRUE(relay.ok());
  TestPorts ports(relay.url(), relay.token());
  ports.auth->recoveredToken = relay.token();
  Clock clock;
  DevicesNotifier notifier;
  DeviceService devices(ports.ports, notifier, clock);
  auto refuse = [&](const std::string& path, int times) {
    relay.post("/test/fail", R"({"path":")" + path + R"(","status":401,"count":)" + std::to_string(times) + "}");
  };

  refuse("/api/devices", 1);
  ASSERT_TRUE(succeeded(await(devices.fetchDevices())));
  EXPECT_EQ(ports.auth->recoveries, 1);
  EXPECT_FALSE(notifier.state().error.has_value());

  refuse("/api/devices/access/123456789", 2);
  EXPECT_EQ(why(await(devices.resolveAccessId("123456789"))), "Session expired. Please log in again.");
  EXPECT_EQ(ports.auth->recoveries, 2);

  ports.auth->recoveredToken.reset();
  refuse("/api/devices/access/123456789", 1);
  EXPECT_EQ(why(await(devices.resolveAccessId("123 456 789"))), "Session expired. Please log in again.");
  EXPECT_EQ(ports.auth->recoveries, 3);
}

TEST(DeviceRelay, AnExpiredTokenIsRefreshedFirstAndAFailedRefreshSaysSessionExpired) {
  TestRelay relay;
  ASSERT_TRUE(relay.ok());
  TestPorts ports(relay.url(), relay.token());
  ports.auth->expired = true;
  Clock clock;
  DevicesNotifier notifier;
  DeviceService devices(ports.ports, notifier, clock);
  EXPECT_EQ(why(await(devices.fetchDevice("x"))), "Session expired. Please log in again.");
  EXPECT_EQ(ports.auth->refreshes, 1);
  ports.auth->refreshSucceeds = true;
  EXPECT_EQ(why(await(devices.resolveAccessId("100 000 000"))), "ID not found");
  EXPECT_EQ(ports.auth->refreshes, 2);
}

// ---- the home screen's state ------------------------------------------------------------------

TEST(HomeRecents, StoredListsKeepObjectsWithIdsAndTheFirstFive) {
  auto list = parseRecentConnections(
      R"([{"accessId":"111 222 333","hostName":"a"},{"accessId":"111222333","hostName":"a2"},{"accessId":"  "},)"
      R"(7,{"hostName":"x"},{"accessId":"444555666"},{"accessId":"2","hostName":"b"},{"accessId":"3"},{"accessId":"4"}])");
  std::vector<RecentConnection> expected{
      {"111222333", "a"}, {"111222333", "a2"}, {"444555666", ""}, {"2", "b"}, {"3", ""}};
  EXPECT_EQ(list, expected);
  EXPECT_TRUE(parseRecentConnections("{not json").empty());
  EXPECT_TRUE(parseRecentConnections(R"({"accessId":"1"})").empty());
  EXPECT_EQ(recentConnectionsJson({{"1", "a\"b"}}), R"([{"accessId":"1","hostName":"a\"b"}])");
}

TEST(HomeRecents, AConnectionMovesToTheTopOnceAndTheListStaysAtFive) {
  TestPorts ports("http://127.0.0.1:9");
  Clock clock;
  DevicesNotifier notifier;
  DeviceService devices(ports.ports, notifier, clock);
  HomeModel home(ports.ports, devices, clock, "box");
  for (const char* id : {"1", "2", "3", "4", "5", "6", "3"}) {
    Device d;
    d.accessId = QString(" ") + id + " ";
    d.name = QString("host-") + id;
    home.rememberConnection(d);
  }
  std::vector<QString> ids;
  for (const auto& r : home.recent()) ids.push_back(r.accessId);
  EXPECT_EQ(ids, (std::vector<QString>{"3", "6", "5", "4", "2"}));
  EXPECT_EQ(parseRecentConnections(ports.preferences->value("recent_remote_connections").toString()), home.recent());
  home.removeRecentConnection("6");
  EXPECT_EQ(home.recent().size(), 4u);
}

TEST(HomeMyId, TheDeviceNamedLikeThisMachinePrefersAnOnlineOne) {
  auto dev = [](const char* id, const char* name, bool online) {
    Device d;
    d.id = id;
    d.accessId = QString("1") + id;
    d.name = name;
    d.isOnline = online;
    return d;
  };
  struct Row {
    std::vector<Device> devices;
    std::optional<QString> id;
  } rows[] = {
      {{dev("a", "Other", true), dev("b", "BOX", false), dev("c", "box", true)}, "c"},
      {{dev("b", "box", true), dev("c", "box", true)}, "b"},
      {{dev("b", "box", false), dev("c", "box", false)}, "b"},
      {{dev("a", "other", true)}, std::nullopt},
  };
  for (const Row& r : rows) {
    auto found = deviceNamedLikeThisMachine(r.devices, "Box");
    EXPECT_EQ(found ? std::optional<QString>(found->id) : std::nullopt, r.id);
  }
  EXPECT_EQ(thisDevice({dev("a", "x", true)}, std::nullopt, QString("1 a"))->id, "a");
}

TEST(HomeMyId, AModelGoneWhileItsFetchIsOutIsLeftAlone) {
  // The page that owns the model goes (the app opening "/host" right after sign-in) before the
  // list arrives: the late list neither touches the model nor stores its id.
  ScriptedHttp http;
  TestPorts ports(http.url(), "tok");
  Clock clock;
  DevicesNotifier notifier;
  DeviceService devices(ports.ports, notifier, clock);
  auto* home = new HomeModel(ports.ports, devices, clock, "box");
  http.replies.push_back({200, "[" + kItem + "]"});
  Future<void> fetched = home->refreshDevices();
  delete home;
  ASSERT_TRUE(settle(fetched));
  EXPECT_EQ(notifier.state().devices.size(), 1u);
  EXPECT_FALSE(ports.preferences->value("my_public_access_id").isValid());
}

// The model goes while one of its steps waits (for a reply, or in the pause between PIN pushes):
// the step ends at its next resume without touching it, and the late reply stores nothing. The
// devices screen's refresh is the same.
TEST(HomeSteps, EveryStepInFlightWhenTheModelGoesEndsWithoutTouchingIt) {
  // The device service over a server that answers as the case says.
  struct World {
    LogCapture log;
    ScriptedHttp http;
    TestPorts ports{http.url(), "tok"};
    Clock clock;
    DevicesNotifier notifier;
    DeviceService devices{ports.ports, notifier, clock};
  };
  // Makes the model, begins its step; the model and whether the step ended.
  using Begin = std::function<std::pair<QObject*, std::function<bool()>>(World&)>;
  auto home = [](auto step) -> Begin {
    return [step](World& w) {
      auto* model = new HomeModel(w.ports.ports, w.devices, w.clock, "box");
      auto f = step(*model);
      return std::pair<QObject*, std::function<bool()>>(model, [f] { return f.done(); });
    };
  };
  struct Case {
    const char* name;
    ScriptedHttp::Reply reply;
    Begin begin;
    const char* goneAfter;  // the line after which the model goes; else at once
  } cases[] = {
      {"device list", {200, "[" + kItem + "]"}, home([](HomeModel& h) { return h.refreshDevices(); }), nullptr},
      {"this machine's device",
       {200, "[" + kItem + "]"},
       home([](HomeModel& h) { return h.currentPinDevice(QString()); }),
       nullptr},
      {"PIN push", {500, "{}"}, home([](HomeModel& h) { return h.ensurePin("d1", QString("1234")); }), nullptr},
      {"pause between PIN pushes",
       {500, "{}"},
       home([](HomeModel& h) { return h.ensurePin("d1", QString("1234")); }),
       "Failed to set PIN: "},
      {"PIN change",
       {200, "{}"},
       home([](HomeModel& h) { return h.changePin("d1", "1234", [](const QString&) {}); }),
       nullptr},
      {"devices screen's refresh",
       {500, "{}"},
       [](World& w) {
         auto* model = new DevicesScreenModel(w.devices);
         model->refresh();
         DevicesNotifier* notifier = &w.notifier;
         return std::pair<QObject*, std::function<bool()>>(model, [notifier] {
           drainMicrotasks();
           return !notifier->state().isLoading;
         });
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.http.replies.push_back(c.reply);
    w.clock.pause();
    auto [model, ended] = c.begin(w);
    if (c.goneAfter) {
      ASSERT_TRUE(spinUntil([&] { return w.log.has(c.goneAfter); }));
    }
    delete model;
    // The pause ends on the clock; a reply must come before the request's own time limit.
    ASSERT_TRUE(spinUntil([&] {
      if (c.goneAfter) w.clock.advance(kPinPushRetryMs);
      return ended();
    }));
    drainEvents();
    EXPECT_EQ(w.http.heads.size(), 1u);
    EXPECT_FALSE(w.ports.preferences->value("my_public_access_id").isValid());
  }
}

TEST(HomePin, TheStoredPinIsPushedOncePerDeviceWithEightTriesTwoSecondsApart) {
  LogCapture log;
  ScriptedHttp http;
  TestPorts ports(http.url(), "tok");
  Clock clock;
  DevicesNotifier notifier;
  DeviceService devices(ports.ports, notifier, clock);
  HomeModel home(ports.ports, devices, clock, "box");
  clock.pause();
  EXPECT_TRUE(home.ensurePin("d1", std::nullopt).done());  // no PIN set: nothing is sent
  EXPECT_TRUE(home.ensurePin("d1", QString()).done());
  Future<void> push = home.ensurePin("d1", QString("1234"));
  EXPECT_TRUE(home.ensurePin("d1", QString("1234")).done());  // already being pushed
  for (int i = 1; i <= kPinPushAttempts; ++i) {
    // Each refused push is logged; the wait before the next one starts right after.
    ASSERT_TRUE(spinUntil([&] { return log.count("Failed to set PIN: ") == i; })) << i;
    drainMicrotasks();
    EXPECT_EQ(static_cast<int>(http.heads.size()), i);
    clock.advance(kPinPushRetryMs - 1);
    drainEvents();
    EXPECT_EQ(static_cast<int>(http.heads.size()), i);
    clock.advance(1);
  }
  ASSERT_TRUE(settle(push));
  EXPECT_EQ(http.heads.size(), static_cast<std::size_t>(kPinPushAttempts));
  EXPECT_FALSE(home.pinPushedDevice());  // the next change of the id tries again
}

TEST_F(RelayWithHost, HomeRecentEntriesShowOnlineOfflineAndFollowAStoppedHost) {
  const QString unknown = code == "100000000" ? "100000001" : "100000000";
  ports.preferences->setValue("recent_remote_connections", recentConnectionsJson({{code, "box"}, {unknown, "gone"}}));

  clock.pause();
  HomeModel home(ports.ports, devices, clock, "box");
  home.start();
  RecentConnectionModel& recent = *home.recentConnections();
  EXPECT_EQ(recent.data(recent.index(0), RecentConnectionModel::StatusRole).toString(), "Checking…");
  ASSERT_TRUE(spinUntil([&] { return home.recentOnline(unknown).has_value() && home.recentOnline(code).has_value(); }));
  EXPECT_EQ(home.recentOnline(code), true);
  EXPECT_EQ(home.recentOnline(unknown), false);
  // My ID: the device named like this machine.
  ASSERT_TRUE(spinUntil([&] { return home.myIdText() == code; }));
  EXPECT_EQ(ports.preferences->value("my_public_access_id").toString(), code);

  // Change PIN: 3 digits change nothing; 5 set the server's PIN and the settings'.
  QString stored;
  auto store = [&](const QString& p) { stored = p; };
  Future<base::Result<bool>> shortPin = home.changePin(notifier.state().devices[0].id, "123", store);
  ASSERT_TRUE(settle(shortPin));
  ASSERT_TRUE(shortPin.get().ok()) << why(shortPin);
  EXPECT_FALSE(*shortPin.get());
  Future<base::Result<bool>> pin = home.changePin(notifier.state().devices[0].id, " 12345 ", store);
  ASSERT_TRUE(settle(pin));
  ASSERT_TRUE(succeeded(pin)) << why(pin);
  EXPECT_EQ(stored, "12345");
  ASSERT_TRUE(succeeded(await(devices.fetchDevices())));
  EXPECT_TRUE(notifier.state().devices[0].hasPin);

  box.leave();
  ASSERT_TRUE(spinUntil([&] { return pendingMicrotasks() == 0; }));
  clock.advance(kRecentStatusTickMs);
  ASSERT_TRUE(spinUntil([&] { return home.recentOnline(code) == false; }));
  home.stop();
}

}  // namespace
}  // namespace app
