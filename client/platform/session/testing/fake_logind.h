#pragma once
// A logind of the tests' own making on a private bus: seat0, the manager, sessions and their
// users, with just what the host reads of them. Its bus work runs on a thread of its own.
#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fake_logind {

inline std::string session_path(const std::string& id) {
  char* p = nullptr;
  sd_bus_path_encode("/org/freedesktop/login1/session", id.c_str(), &p);
  std::string out = p;
  free(p);
  return out;
}

inline std::string user_path(std::uint32_t uid) { return "/org/freedesktop/login1/user/_" + std::to_string(uid); }

struct Sess {
  std::string id;
  std::uint32_t uid = 0;
  std::string display;
  std::uint32_t leader = 0;
  int locked = 0;
};

class FakeLogind {
 public:
  // Users' runtime folders are runtime_prefix followed by the uid.
  explicit FakeLogind(const std::string& address, std::string runtime_prefix = "/tmp/fake-runtime-")
      : runtime_prefix_(std::move(runtime_prefix)) {
    sd_bus_new(&bus_);
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    ok_ = sd_bus_start(bus_) >= 0 && sd_bus_request_name(bus_, "org.freedesktop.login1", 0) >= 0;
    ok_ = ok_ && sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                          kManager, this) >= 0;
    ok_ = ok_ && sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1/seat/seat0",
                                          "org.freedesktop.login1.Seat", kSeat, this) >= 0;
    thread_ = std::thread([this] { loop(); });
  }
  ~FakeLogind() {
    stop_ = true;
    thread_.join();
    sd_bus_flush_close_unref(bus_);
    for (const auto& i : inhibitions_) ::close(i.held);
  }
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;
  bool ok() const { return ok_; }

  // Runs f on the bus thread and waits for it; a bus thread stuck for 10 s ends the process.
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
    if (finished.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      std::fprintf(stderr, "fake logind: the bus thread is stuck\n");
      std::abort();
    }
  }

  void add_session(Sess s) {
    on_bus([this, s] {
      auto& stored = sessions_[s.id] = s;
      sd_bus_add_object_vtable(bus_, nullptr, session_path(s.id).c_str(), "org.freedesktop.login1.Session", kSession,
                               &stored);
      if (!users_.count(s.uid)) {
        users_[s.uid] = {this, s.uid};
        sd_bus_add_object_vtable(bus_, nullptr, user_path(s.uid).c_str(), "org.freedesktop.login1.User", kUser,
                                 &users_[s.uid]);
      }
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
  // The Inhibit calls so far: what, who, why and mode.
  struct Inhibition {
    std::string what, who, why, mode;
    int held = -1;  // the read end of the descriptor handed out
  };
  std::vector<Inhibition> inhibitions() {
    std::vector<Inhibition> out;
    on_bus([&] { out = inhibitions_; });
    return out;
  }
  // Whether the caller still holds the i-th inhibitor (its descriptor is open somewhere).
  bool inhibitor_held(std::size_t i) {
    int fd = -1;
    on_bus([&] { fd = i < inhibitions_.size() ? inhibitions_[i].held : -1; });
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  void set_locked(const std::string& id, bool locked) {
    on_bus([=, this] {
      sessions_[id].locked = locked;
      sd_bus_emit_properties_changed(bus_, session_path(id).c_str(), "org.freedesktop.login1.Session", "LockedHint",
                                     nullptr);
    });
  }

 private:
  struct User {
    FakeLogind* owner = nullptr;
    std::uint32_t uid = 0;
  };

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
  static int inhibit(sd_bus_message* m, void* ud, sd_bus_error*) {
    auto* self = static_cast<FakeLogind*>(ud);
    const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    sd_bus_message_read(m, "ssss", &what, &who, &why, &mode);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return -errno;
    self->inhibitions_.push_back({what ? what : "", who ? who : "", why ? why : "", mode ? mode : "", ends[0]});
    // The reply carries a copy: the lock is held while the caller keeps that one open.
    const int r = sd_bus_reply_method_return(m, "h", ends[1]);
    ::close(ends[1]);
    return r;
  }
  static int get_active(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* ud,
                        sd_bus_error*) {
    auto* self = static_cast<FakeLogind*>(ud);
    std::string path = self->active_.empty() ? "/" : session_path(self->active_);
    return sd_bus_message_append(reply, "(so)", self->active_.c_str(), path.c_str());
  }
  static int get_runtime(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* ud,
                         sd_bus_error*) {
    auto* user = static_cast<User*>(ud);
    return sd_bus_message_append(reply, "s", (user->owner->runtime_prefix_ + std::to_string(user->uid)).c_str());
  }
  static int get_session_prop(sd_bus*, const char*, const char*, const char* prop, sd_bus_message* reply, void* ud,
                              sd_bus_error*) {
    auto* s = static_cast<Sess*>(ud);
    std::string_view p(prop);
    if (p == "User") return sd_bus_message_append(reply, "(uo)", s->uid, user_path(s->uid).c_str());
    if (p == "Display") return sd_bus_message_append(reply, "s", s->display.c_str());
    if (p == "Leader") return sd_bus_message_append(reply, "u", s->leader);
    return sd_bus_message_append(reply, "b", s->locked);
  }

  static constexpr sd_bus_vtable kManager[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("GetSession", "s", "o", get_session, 0),
      SD_BUS_METHOD("Inhibit", "ssss", "h", inhibit, 0),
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

  std::string runtime_prefix_;
  sd_bus* bus_ = nullptr;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  std::string active_;
  std::map<std::string, Sess> sessions_;
  std::map<std::uint32_t, User> users_;
  std::vector<Inhibition> inhibitions_;
};

}  // namespace fake_logind
