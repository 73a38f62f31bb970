// Connecting to a chosen device: which PIN is used, what stays saved after a success or a
// failure, where the app goes.
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "app_test_parts.h"
#include "app_test_support.h"
#include "client_ports.h"
#include "device_connector.h"

namespace app {
namespace {

struct Call {
  QString deviceId, pin, codec;
};

// The connector over in-memory preferences, with a connect that each test answers itself.
struct Fixture {
  ClientPorts ports{testing::standInPorts()};
  testing::MemoryPreferences* prefs = &static_cast<testing::MemoryPreferences&>(ports.preferences());
  std::vector<Call> calls;
  std::vector<Promise<base::Result<QString>>> answers;
  std::vector<QStringList> reconnects;
  std::vector<QString> routes;
  DeviceConnector connector;

  Fixture() : connector(ports, steps()) {}
  DeviceConnector::Steps steps() {
    return {
        [] { return QStringLiteral("h265"); },
        [this](const QString& d, const QString& p, const QString& c) {
          calls.push_back({d, p, c});
          answers.emplace_back();
          return answers.back().future();
        },
        [this](const QString& s, const QString& d, const QString& p) {
          reconnects.push_back({s, d, p});
        },
        [this](const QString& path) { routes.push_back(path); },
    };
  }
  std::optional<QString> saved(const QString& id) {
    auto f = ports.preferences().readSecret("saved_pin_" + id);
    EXPECT_TRUE(testing::pump([&] { return f.done(); }));
    return f.get();
  }
  void save(const QString& id, const QString& pin) {
    auto f = ports.preferences().writeSecret("saved_pin_" + id, pin);
    EXPECT_TRUE(testing::pump([&] { return f.done(); }));
  }
};

QVariantMap device(bool hasPin) {
  return {{"id", "dev-1"}, {"accessId", "123456789"}, {"name", "office-pc"}, {"hasPin", hasPin}};
}

TEST(DeviceConnect, PinStepUsesASavedPinOfFourOrMoreElseAsks) {
  struct Case {
    bool hasPin;
    std::optional<QString> saved;
    bool asks;
    QString pin;  // the PIN sent when it does not ask
  } cases[] = {
      {false, std::nullopt, false, ""},
      {false, QString("1234"), false, ""},  // a device without PIN sends none, whatever is saved
      {true, QString("1234"), false, "1234"},
      {true, QString("123456"), false, "123456"},
      {true, QString("123"), true, ""},
      {true, std::nullopt, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.hasPin << " " << c.saved.value_or("-").toStdString());
    Fixture f;
    if (c.saved) f.save("dev-1", *c.saved);
    QSignalSpy asked(&f.connector, &DeviceConnector::pinNeeded);
    f.connector.connectDevice(device(c.hasPin));
    ASSERT_TRUE(testing::pump([&] { return asked.count() > 0 || !f.calls.empty(); }));
    EXPECT_EQ(asked.count() == 1, c.asks);
    if (!c.asks) {
      ASSERT_EQ(f.calls.size(), 1u);
      EXPECT_EQ(f.calls[0].deviceId, "dev-1");
      EXPECT_EQ(f.calls[0].pin, c.pin);
      EXPECT_EQ(f.calls[0].codec, "h265");
    }
  }
}

TEST(DeviceConnect, SuccessSavesTheChosenPinHandsItToTheSessionAndOpensItsRoute) {
  for (bool home : {true, false}) {
    SCOPED_TRACE(home ? "home" : "devices");
    Fixture f;
    f.connector.setKeepReconnectInfo(home);
    QSignalSpy connected(&f.connector, &DeviceConnector::connected);
    f.connector.connectWithPin(device(true), "2468", true);
    ASSERT_EQ(f.calls.size(), 1u);
    EXPECT_TRUE(f.connector.busy());
    f.connector.connectWithPin(device(true), "2468", true);  // a second press while it runs
    EXPECT_EQ(f.calls.size(), 1u);
    f.answers[0].resolve(base::Result<QString>(QString("c-host")));
    ASSERT_TRUE(testing::pump([&] { return !f.routes.empty(); }));
    EXPECT_EQ(f.routes, std::vector<QString>{"/remote/c-host"});
    EXPECT_EQ(f.saved("dev-1"), QString("2468"));
    EXPECT_FALSE(f.prefs->value("saved_pin_dev-1").isValid());  // never a plain value
    EXPECT_EQ(connected.count(), 1);
    EXPECT_FALSE(f.connector.busy());
    if (home)
      EXPECT_EQ(f.reconnects, std::vector<QStringList>{QStringList({"c-host", "dev-1", "2468"})});
    else
      EXPECT_TRUE(f.reconnects.empty());
  }
}

// The screen, and with it the connector, goes while its connect is out: the saved PIN is still
// kept or dropped by the outcome, and nothing else happens.
TEST(DeviceConnect, AConnectorGoneMidConnectStillSettlesTheSavedPinAndTellsNobody) {
  struct Case {
    const char* name;
    bool accepted;
    std::optional<QString> saved;
  } cases[] = {{"refused", false, std::nullopt}, {"accepted", true, QString("2468")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.save("dev-1", "1357");
    auto* connector = new DeviceConnector(f.ports, f.steps());
    connector->setKeepReconnectInfo(true);
    connector->connectWithPin(device(true), "2468", true);
    ASSERT_EQ(f.calls.size(), 1u);
    delete connector;
    if (c.accepted)
      f.answers[0].resolve(base::Result<QString>(QString("c-host")));
    else
      f.answers[0].resolve(base::Err("Invalid PIN"));
    ASSERT_TRUE(testing::pump([&] { return f.saved("dev-1") == c.saved; }));
    testing::pump([] { return pendingMicrotasks() == 0; });
    EXPECT_TRUE(f.routes.empty());
    EXPECT_TRUE(f.reconnects.empty());
  }
}

TEST(DeviceConnect, FailureDropsTheSavedPinAndKeepsNoneOfTheTypedOne) {
  for (bool typedSave : {true, false}) {
    Fixture f;
    f.save("dev-1", "1111");
    QSignalSpy failed(&f.connector, &DeviceConnector::failed);
    f.connector.connectDevice(device(true));  // the saved PIN is used
    ASSERT_TRUE(testing::pump([&] { return !f.calls.empty(); }));
    EXPECT_EQ(f.calls[0].pin, "1111");
    f.answers[0].resolve(base::Err("Invalid PIN"));
    ASSERT_TRUE(testing::pump([&] { return failed.count() == 1; }));
    EXPECT_EQ(failed[0][0].toString(), "Connection failed: Invalid PIN");
    EXPECT_FALSE(f.saved("dev-1"));
    // The next one asks again; a PIN typed with Save for a failed attempt is not kept.
    QSignalSpy asked(&f.connector, &DeviceConnector::pinNeeded);
    f.connector.connectDevice(device(true));
    ASSERT_TRUE(testing::pump([&] { return asked.count() == 1; }));
    f.connector.connectWithPin(device(true), "9999", typedSave);
    f.answers[1].resolve(base::Err("Invalid PIN"));
    ASSERT_TRUE(testing::pump([&] { return failed.count() == 2; }));
    EXPECT_FALSE(f.saved("dev-1"));
    EXPECT_TRUE(f.routes.empty());
    EXPECT_FALSE(f.connector.busy());
  }
}

}  // namespace
}  // namespace app
