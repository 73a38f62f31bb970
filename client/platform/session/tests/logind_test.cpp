// LogindSessions against a logind of the test's own making on a private dbus-daemon.
#include "platform/logind.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <future>
#include <thread>

#include "test_support.h"
#include "test_support/child_process.h"
#include "test_support/eventually.h"

using namespace platform;
using test_support::ScopedEnv;
using test_support::TempDir;

extern char** environ;

namespace {

constexpr const char* kSessionPrefix = "/org/freedesktop/login1/session";

std::string session_path(const std::string& id) {
  char* p = nullptr;
  sd_bus_path_encode(kSessionPrefix, id.c_str(), &p);
  std::string out = p;
  free(p);
  return out;
}

struct Sess {
  std::string id;
  std::uint32_t uid = 0;
  std::string display;
  std::uint32_t leader = 0;
  int locked = 0;
};

// Seat0, the manager, sessions and one user, with just what the host reads of them.
class FakeLogind {
 public:
  explicit FakeLogind(const std::string& address) {
    sd_bus_new(&bus_);
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    ok_ = sd_bus_start(bus_) >= 0 && sd_bus_request_name(bus_, "org.freedesktop.login1", 0) >= 0;
    ok_ = ok_ && sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                          kManager, this) >= 0;
    ok_ = ok_ && sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1/seat/seat0",
                                          "org.freedesktop.login1.Seat", kSeat, this) >= 0;
    ok_ = ok_ && sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1/user/_1000",
                                          "org.freedesktop.login1.User", kUser, this) >= 0;
    thread_ = std::thread([this] { loop(); });
  }
  ~FakeLogind() {
    stop_ = true;
    thread_.join();
    sd_bus_flush_close_unref(bus_);
  }
  bool ok() const { return ok_; }

  // Runs f on the bus thread and waits for it.
  void on_bus(std::function<void()> f) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    {
      std::lock_guard lock(mu_);
      queue_.push_back([f = std::move(f), done] {
        f();
        done->set_value();
      });
    }
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the bus thread is stuck";
  }

  void add_session(Sess s) {
    on_bus([this, s] {
      auto& stored = sessions_[s.id] = s;
      sd_bus_add_object_vtable(bus_, nullptr, session_path(s.id).c_str(), "org.freedesktop.login1.Session", kSession,
                               &stored);
    });
  }
  void set_active(const std::string& id) {
    on_bus([this, id] {
      active_ = id;
      sd_bus_emit_properties_changed(bus_, "/org/freedesktop/login1/seat/seat0", "org.freedesktop.login1.Seat",
                                     "ActiveSession", nullptr);
    });
  }
  void manager_signal(const char* member, const std::string& id) {
    on_bus([=, this] {
      sd_bus_emit_signal(bus_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", member, "so", id.c_str(),
                         session_path(id).c_str());
    });
  }
  void session_signal(const char* member, const std::string& id) {
    on_bus([=, this] {
      sd_bus_emit_signal(bus_, session_path(id).c_str(), "org.freedesktop.login1.Session", member, "");
    });
  }
  void set_locked(const std::string& id, bool locked) {
    on_bus([=, this] {
      sessions_[id].locked = locked;
      sd_bus_emit_properties_changed(bus_, session_path(id).c_str(), "org.freedesktop.login1.Session", "LockedHint",
                                     nullptr);
    });
  }

 private:
  void loop() {
    while (!stop_) {
      std::deque<std::function<void()>> jobs;
      {
        std::lock_guard lock(mu_);
        jobs.swap(queue_);
      }
      for (auto& j : jobs) j();
      while (sd_bus_process(bus_, nullptr) > 0) {
      }
      sd_bus_wait(bus_, 10'000);
    }
  }

  static int get_session(sd_bus_message* m, void* ud, sd_bus_error* err) {
    auto* self = static_cast<FakeLogind*>(ud);
    const char* id = nullptr;
    sd_bus_message_read(m, "s", &id);
    if (!id || !self->sessions_.count(id))
      return sd_bus_error_set(err, "org.freedesktop.login1.NoSuchSession", "No such session");
    return sd_bus_reply_method_return(m, "o", session_path(id).c_str());
  }
  static int get_active(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* ud,
                        sd_bus_error*) {
    auto* self = static_cast<FakeLogind*>(ud);
    std::string path = self->active_.empty() ? "/" : session_path(self->active_);
    return sd_bus_message_append(reply, "(so)", self->active_.c_str(), path.c_str());
  }
  static int get_runtime(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                         sd_bus_error*) {
    return sd_bus_message_append(reply, "s", "/tmp/fake-runtime-1000");
  }
  static int get_session_prop(sd_bus*, const char*, const char*, const char* prop, sd_bus_message* reply, void* ud,
                              sd_bus_error*) {
    auto* s = static_cast<Sess*>(ud);
    std::string_view p(prop);
    if (p == "User") return sd_bus_message_append(reply, "(uo)", s->uid, "/org/freedesktop/login1/user/_1000");
    if (p == "Display") return sd_bus_message_append(reply, "s", s->display.c_str());
    if (p == "Leader") return sd_bus_message_append(reply, "u", s->leader);
    return sd_bus_message_append(reply, "b", s->locked);
  }

  static constexpr sd_bus_vtable kManager[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("GetSession", "s", "o", get_session, 0),
      SD_BUS_SIGNAL("SessionNew", "so", 0),
      SD_BUS_SIGNAL("SessionRemoved", "so", 0),
      SD_BUS_VTABLE_END,
  };
  static constexpr sd_bus_vtable kSeat[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("ActiveSession", "(so)", get_active, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
      SD_BUS_VTABLE_END,
  };
  static constexpr sd_bus_vtable kUser[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("RuntimePath", "s", get_runtime, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_VTABLE_END,
  };
  static constexpr sd_bus_vtable kSession[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("User", "(uo)", get_session_prop, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Display", "s", get_session_prop, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Leader", "u", get_session_prop, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("LockedHint", "b", get_session_prop, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
      SD_BUS_SIGNAL("Lock", "", 0),
      SD_BUS_SIGNAL("Unlock", "", 0),
      SD_BUS_VTABLE_END,
  };

  sd_bus* bus_ = nullptr;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  std::string active_;
  std::map<std::string, Sess> sessions_;
};

// A private message bus for the test, stopped at the end.
struct PrivateBus {
  test_support::ChildProcess daemon;
  std::string address;
  explicit PrivateBus(const std::filesystem::path& dir)
      : daemon({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                "--address=unix:path=" + (dir / "bus").string(), "--print-address"},
               {.pipe_stdin = false, .quiet_stderr = false}) {
    address = daemon.read_line().value_or("");
  }
};

struct Events {
  std::mutex mu;
  std::vector<std::pair<SessionEvent, std::string>> seen;
  void add(SessionEvent e, const std::string& id) {
    std::lock_guard lock(mu);
    seen.emplace_back(e, id);
  }
  std::vector<std::pair<SessionEvent, std::string>> take() {
    std::lock_guard lock(mu);
    return std::exchange(seen, {});
  }
  bool wait_for(std::size_t n, int ms = 5000) {
    for (int i = 0; i < ms / 5; ++i) {
      {
        std::lock_guard lock(mu);
        if (seen.size() >= n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Whether the last event seen is `e` for `id`: signals of one sender come in order, so a
  // marker sent last has come once everything before it has.
  bool last_is(SessionEvent e, const std::string& id) {
    std::lock_guard lock(mu);
    return !seen.empty() && seen.back() == std::pair(e, id);
  }
};

}  // namespace

TEST(Logind, SessionsAndTheirEvents) {
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: hands an X authority file to the session's user";
  TempDir tmp;
  PrivateBus bus(tmp.path);
  ASSERT_FALSE(bus.address.empty());
  ScopedEnv system_bus("DBUS_SYSTEM_BUS_ADDRESS", bus.address);

  // Session leaders carry the X authority file in their environment; only one the session's
  // user owns is taken.
  const auto users_file = tmp.path / "user-xauthority", roots_file = tmp.path / "root-only";
  std::ofstream(users_file) << "cookie";
  std::ofstream(roots_file) << "secret";
  ASSERT_EQ(::chown(users_file.c_str(), 1000, 1000), 0);
  auto start_leader = [&](const std::filesystem::path& xauthority) {
    std::string xauth = "XAUTHORITY=" + xauthority.string();
    std::string child = VELMORA_SLEEPER_CHILD, pd = "ProgramData=" + tmp.path.string();
    char* argv[] = {child.data(), nullptr};
    char* envp[] = {xauth.data(), pd.data(), nullptr};
    pid_t pid = -1;
    ::posix_spawn(&pid, child.c_str(), nullptr, nullptr, argv, envp);
    return pid;
  };
  pid_t leader = start_leader(users_file);
  pid_t other_leader = start_leader(roots_file);
  ASSERT_GT(leader, 0);
  ASSERT_GT(other_leader, 0);
  // The environment shows once each program runs.
  for (pid_t p : {leader, other_leader})
    for (int i = 0; i < 400 && test_support::read_file("/proc/" + std::to_string(p) + "/environ").find("XAUTHORITY") ==
                                   std::string::npos;
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));

  FakeLogind logind(bus.address);
  ASSERT_TRUE(logind.ok());
  logind.add_session({"2", 1000, ":0", static_cast<std::uint32_t>(leader), 0});
  logind.add_session({"c5", 1000, ":1", static_cast<std::uint32_t>(other_leader), 0});
  LogindSessions sessions;
  EXPECT_FALSE(sessions.active_console_session());  // nobody in the foreground yet

  logind.set_active("2");
  auto active = sessions.active_console_session();
  ASSERT_TRUE(active);
  EXPECT_EQ(active->id, "2");
  EXPECT_EQ(active->uid, 1000u);
  EXPECT_EQ(active->display, ":0");
  EXPECT_EQ(active->runtime_dir, "/tmp/fake-runtime-1000");
  EXPECT_EQ(active->xauthority, users_file.string());
  EXPECT_FALSE(sessions.session("nope"));
  auto c5 = sessions.session("c5");
  ASSERT_TRUE(c5);
  EXPECT_EQ(c5->display, ":1");
  EXPECT_EQ(c5->xauthority, "");

  Events events;
  sessions.start_events([&](SessionEvent e, const std::string& id) { events.add(e, id); });
  // Subscribed once a lock signal comes through.
  bool subscribed = false;
  for (int i = 0; i < 400 && !subscribed; ++i) {
    logind.session_signal("Lock", "2");
    subscribed = events.wait_for(1, 25);
  }
  ASSERT_TRUE(subscribed);
  // Drain the Lock signals still on their way behind a marker.
  logind.session_signal("Unlock", "drain");
  ASSERT_TRUE(test_support::eventually([&] { return events.last_is(SessionEvent::SessionUnlock, "drain"); },
                                         std::chrono::seconds(10)));
  events.take();

  logind.manager_signal("SessionNew", "c5");
  logind.session_signal("Unlock", "2");
  logind.set_locked("2", true);
  logind.set_locked("2", false);
  logind.set_active("c5");
  logind.manager_signal("SessionRemoved", "2");
  ASSERT_TRUE(events.wait_for(7, 10000));
  EXPECT_EQ(events.take(), (std::vector<std::pair<SessionEvent, std::string>>{
                               {SessionEvent::SessionLogon, "c5"},
                               {SessionEvent::SessionUnlock, "2"},
                               {SessionEvent::SessionLock, "2"},
                               {SessionEvent::SessionUnlock, "2"},
                               {SessionEvent::ConsoleDisconnect, "2"},
                               {SessionEvent::ConsoleConnect, "c5"},
                               {SessionEvent::SessionLogoff, "2"},
                           }));
  sessions.stop_events();
  for (pid_t p : {leader, other_leader}) {
    ::kill(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  }
}

TEST(Logind, AbsentMeansNoSession) {
  ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/velmora-test-bus");
  LogindSessions logind;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(logind.active_console_session());
  EXPECT_FALSE(logind.session("1"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  logind.start_events([](SessionEvent, const std::string&) {});
  logind.stop_events();
}

TEST(Sessions, EventNames) {
  EXPECT_EQ(session_event_name(1), "ConsoleConnect");
  EXPECT_EQ(session_event_name(6), "SessionLogoff");
  EXPECT_EQ(session_event_name(11), "SessionTerminate");
  EXPECT_EQ(session_event_name(0), "");
  EXPECT_EQ(session_event_name(12), "");
}
