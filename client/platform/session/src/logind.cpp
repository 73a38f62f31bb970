#include "platform/logind.h"

#include <pwd.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>

#include "base/error.h"
#include "logging/log.h"

namespace platform {
namespace {

// The launcher's target: logind is read for the session launcher.
constexpr const char* kLogTarget = "velmora_host::session_launcher";

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kSeatPath = "/org/freedesktop/login1/seat/seat0";
constexpr const char* kSessionPrefix = "/org/freedesktop/login1/session";

struct BusDeleter {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;
struct MsgDeleter {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Msg = std::unique_ptr<sd_bus_message, MsgDeleter>;

Bus open_bus(std::string* error) {
  sd_bus* b = nullptr;
  int r = sd_bus_open_system(&b);
  if (r < 0) {
    if (error) *error = base::os_error_text(-r);
    return nullptr;
  }
  return Bus(b);
}

// ActiveSession of seat0 from a "(so)" value; empty when none.
std::string read_session_ref(sd_bus_message* m) {
  const char* id = nullptr;
  const char* path = nullptr;
  if (sd_bus_message_read(m, "(so)", &id, &path) < 0 || !id) return {};
  return id;
}

std::string active_session_id(sd_bus* bus) {
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_get_property(bus, kService, kSeatPath, "org.freedesktop.login1.Seat", "ActiveSession", &err, &reply,
                              "(so)");
  sd_bus_error_free(&err);
  if (r < 0) return {};
  Msg m(reply);
  return read_session_ref(m.get());
}

std::string environ_value(pid_t pid, std::string_view name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  if (!in) return {};
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t pos = 0;
  while (pos < all.size()) {
    auto end = all.find('\0', pos);
    if (end == std::string::npos) end = all.size();
    std::string_view entry(all.data() + pos, end - pos);
    if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=')
      return std::string(entry.substr(name.size() + 1));
    pos = end + 1;
  }
  return {};
}

// The worker reads the X authority file as root: only a file the session's user owns is
// taken, so a user cannot point it at a file only root may read.
bool owned_regular_file(const std::string& path, std::uint32_t uid) {
  struct stat st {};
  return !path.empty() && path[0] == '/' && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == uid;
}

std::optional<SessionInfo> query_session(sd_bus* bus, const std::string& id) {
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus, kService, kManagerPath, "org.freedesktop.login1.Manager", "GetSession", &err, &reply,
                             "s", id.c_str());
  sd_bus_error_free(&err);
  if (r < 0) return std::nullopt;
  Msg m(reply);
  const char* path_c = nullptr;
  if (sd_bus_message_read(m.get(), "o", &path_c) < 0 || !path_c) return std::nullopt;
  std::string path = path_c;

  SessionInfo info;
  info.id = id;
  {
    sd_bus_message* u = nullptr;
    if (sd_bus_get_property(bus, kService, path.c_str(), "org.freedesktop.login1.Session", "User", &err, &u, "(uo)") >=
        0) {
      Msg um(u);
      std::uint32_t uid = 0;
      const char* upath = nullptr;
      if (sd_bus_message_read(um.get(), "(uo)", &uid, &upath) >= 0) {
        info.uid = uid;
        char* rt = nullptr;
        if (upath &&
            sd_bus_get_property_string(bus, kService, upath, "org.freedesktop.login1.User", "RuntimePath", &err, &rt) >=
                0 &&
            rt) {
          info.runtime_dir = rt;
        }
        free(rt);
        sd_bus_error_free(&err);
        if (info.runtime_dir.empty()) info.runtime_dir = "/run/user/" + std::to_string(uid);
      }
    }
    sd_bus_error_free(&err);
  }
  char* display = nullptr;
  if (sd_bus_get_property_string(bus, kService, path.c_str(), "org.freedesktop.login1.Session", "Display", &err,
                                 &display) >= 0 &&
      display) {
    info.display = display;
  }
  free(display);
  sd_bus_error_free(&err);
  {
    int locked = 0;
    if (sd_bus_get_property_trivial(bus, kService, path.c_str(), "org.freedesktop.login1.Session", "LockedHint", &err,
                                    'b', &locked) >= 0)
      info.locked = locked != 0;
    sd_bus_error_free(&err);
  }
  std::uint32_t leader = 0;
  {
    sd_bus_message* l = nullptr;
    if (sd_bus_get_property(bus, kService, path.c_str(), "org.freedesktop.login1.Session", "Leader", &err, &l, "u") >=
        0) {
      Msg lm(l);
      sd_bus_message_read(lm.get(), "u", &leader);
    }
    sd_bus_error_free(&err);
  }
  // The display manager hands the X authority to the session leader only.
  if (leader != 0) {
    if (info.uid) {
      auto candidate = environ_value(static_cast<pid_t>(leader), "XAUTHORITY");
      if (owned_regular_file(candidate, *info.uid)) info.xauthority = candidate;
    }
    if (info.display.empty()) info.display = environ_value(static_cast<pid_t>(leader), "DISPLAY");
  }
  if (info.xauthority.empty() && info.uid) {
    std::array<char, 4096> buf{};
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(*info.uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
      std::string candidate = std::string(found->pw_dir) + "/.Xauthority";
      if (owned_regular_file(candidate, *info.uid)) info.xauthority = candidate;
    }
  }
  return info;
}

std::string session_id_from_path(const char* path) {
  if (!path) return {};
  char* id = nullptr;
  if (sd_bus_path_decode(path, kSessionPrefix, &id) <= 0 || !id) return {};
  std::string out = id;
  free(id);
  return out;
}

struct EventState {
  SessionEventHandler handler;
  std::string active;  // seat0's foreground session as last seen
};

int on_manager_signal(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* st = static_cast<EventState*>(userdata);
  const char* id = nullptr;
  const char* path = nullptr;
  if (sd_bus_message_read(m, "so", &id, &path) < 0 || !id) return 0;
  if (sd_bus_message_is_signal(m, "org.freedesktop.login1.Manager", "SessionNew"))
    st->handler(SessionEvent::SessionLogon, id);
  else if (sd_bus_message_is_signal(m, "org.freedesktop.login1.Manager", "SessionRemoved"))
    st->handler(SessionEvent::SessionLogoff, id);
  return 0;
}

int on_session_lock(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* st = static_cast<EventState*>(userdata);
  std::string id = session_id_from_path(sd_bus_message_get_path(m));
  if (id.empty()) return 0;
  if (sd_bus_message_is_signal(m, "org.freedesktop.login1.Session", "Lock"))
    st->handler(SessionEvent::SessionLock, id);
  else if (sd_bus_message_is_signal(m, "org.freedesktop.login1.Session", "Unlock"))
    st->handler(SessionEvent::SessionUnlock, id);
  return 0;
}

// PropertiesChanged "sa{sv}as": LockedHint of a session, ActiveSession of seat0.
int on_properties_changed(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* st = static_cast<EventState*>(userdata);
  const char* iface = nullptr;
  if (sd_bus_message_read(m, "s", &iface) < 0 || !iface) return 0;
  std::string_view interface(iface);
  const char* obj = sd_bus_message_get_path(m);
  if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return 0;
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    if (sd_bus_message_read(m, "s", &key) < 0 || !key) break;
    std::string_view name(key);
    if (interface == "org.freedesktop.login1.Session" && name == "LockedHint") {
      int locked = 0;
      if (sd_bus_message_read(m, "v", "b", &locked) >= 0) {
        std::string id = session_id_from_path(obj);
        if (!id.empty()) st->handler(locked ? SessionEvent::SessionLock : SessionEvent::SessionUnlock, id);
      }
    } else if (interface == "org.freedesktop.login1.Seat" && name == "ActiveSession") {
      const char* id = nullptr;
      const char* path = nullptr;
      if (sd_bus_message_read(m, "v", "(so)", &id, &path) >= 0) {
        std::string now = id ? id : "";
        if (now != st->active) {
          std::string before = st->active;
          st->active = now;
          if (!before.empty()) st->handler(SessionEvent::ConsoleDisconnect, before);
          if (!now.empty()) st->handler(SessionEvent::ConsoleConnect, now);
        }
      }
    } else {
      sd_bus_message_skip(m, "v");
    }
    sd_bus_message_exit_container(m);
  }
  return 0;
}

}  // namespace

LogindSessions::~LogindSessions() { stop_events(); }

std::optional<SessionInfo> LogindSessions::active_console_session() {
  Bus bus = open_bus(nullptr);
  if (!bus) return std::nullopt;
  std::string id = active_session_id(bus.get());
  if (id.empty()) return std::nullopt;
  return query_session(bus.get(), id);
}

std::optional<SessionInfo> LogindSessions::session(const std::string& id) {
  Bus bus = open_bus(nullptr);
  if (!bus) return std::nullopt;
  return query_session(bus.get(), id);
}

void LogindSessions::start_events(SessionEventHandler handler) {
  stop_events();
  stop_ = false;
  thread_ = std::thread([this, h = std::move(handler)]() mutable { run_events(std::move(h)); });
}

void LogindSessions::stop_events() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void LogindSessions::run_events(SessionEventHandler handler) {
  bool warned = false;
  while (!stop_) {
    std::string error;
    Bus bus = open_bus(&error);
    int r = bus ? 0 : -1;
    EventState state{handler, {}};
    if (bus) {
      state.active = active_session_id(bus.get());
      r = sd_bus_match_signal(bus.get(), nullptr, kService, kManagerPath, "org.freedesktop.login1.Manager", nullptr,
                              on_manager_signal, &state);
      if (r >= 0)
        r = sd_bus_add_match(bus.get(), nullptr,
                             "type='signal',sender='org.freedesktop.login1',interface='org.freedesktop.login1.Session'",
                             on_session_lock, &state);
      if (r >= 0)
        r = sd_bus_add_match(
            bus.get(), nullptr,
            "type='signal',sender='org.freedesktop.login1',interface='org.freedesktop.DBus.Properties',"
            "member='PropertiesChanged',path_namespace='/org/freedesktop/login1'",
            on_properties_changed, &state);
      if (r < 0) error = base::os_error_text(-r);
    }
    if (r < 0) {
      if (!warned) VLOG_WARN(kLogTarget, "logind session events unavailable: {}", error);
      warned = true;
      for (int i = 0; i < 50 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    warned = false;
    while (!stop_) {
      r = sd_bus_process(bus.get(), nullptr);
      if (r < 0) break;
      if (r > 0) continue;
      r = sd_bus_wait(bus.get(), 200'000);
      if (r < 0 && r != -EINTR) break;
    }
  }
}

}  // namespace platform
