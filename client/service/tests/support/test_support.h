#pragma once
// The host's own test helpers, on top of the shared ones (temporary folders, environment scopes,
// file reads): a fake session source and a session of the test's own user.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "test_support/eventually.h"
#include "test_support/files.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"
#include "platform/sessions.h"

namespace test_support {

class FakeSessions final : public platform::SessionSource {
 public:
  void add(platform::SessionInfo s) {
    std::lock_guard lock(mu_);
    sessions_[s.id] = std::move(s);
  }
  void set_active(std::optional<std::string> id) {
    std::lock_guard lock(mu_);
    active_ = std::move(id);
  }
  std::optional<platform::SessionInfo> active_console_session() override {
    std::lock_guard lock(mu_);
    if (!active_) return std::nullopt;
    auto it = sessions_.find(*active_);
    if (it == sessions_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<platform::SessionInfo> session(const std::string& id) override {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::nullopt;
    return it->second;
  }
  void start_events(platform::SessionEventHandler h) override {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }
  void stop_events() override {
    std::lock_guard lock(mu_);
    handler_ = nullptr;
    stopped_ = true;
  }
  // Delivers an event as logind would, on the caller's thread.
  bool fire(platform::SessionEvent ev, const std::string& id) {
    platform::SessionEventHandler h;
    {
      std::lock_guard lock(mu_);
      h = handler_;
    }
    if (!h) return false;
    h(ev, id);
    return true;
  }
  bool stopped() {
    std::lock_guard lock(mu_);
    return stopped_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, platform::SessionInfo> sessions_;
  std::optional<std::string> active_;
  platform::SessionEventHandler handler_;
  bool stopped_ = false;
};

// A session of the test's own user on display ":5", with no X authority known (a test that
// needs one makes the file).
inline platform::SessionInfo own_session(const std::string& id) {
  platform::SessionInfo s;
  s.id = id;
  s.uid = ::getuid();
  s.display = ":5";
  s.runtime_dir = "/run/user/" + std::to_string(::getuid());
  return s;
}

}  // namespace test_support
