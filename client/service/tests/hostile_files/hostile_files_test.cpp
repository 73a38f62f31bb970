// Every file the service, the worker and the update path read or write, with each hostile thing
// another user could leave at its name: a link, a FIFO, a device, a file of another owner, a
// file with a second name elsewhere, a file others may write. Readers must refuse without
// hanging; writers must never write through what was planted. A new file is one row.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "host_control/host_control.h"
#include "logging/setup.h"
#include "main_host/logging_setup.h"
#include "main_host/unit_install.h"
#include "platform/recording_runner.h"
#include "platform/paths.h"
#include "test_support.h"
#include "token_store/token_store.h"
#include "update/relaunch.h"
#include "update/secure_update.h"
#include "update/signed_update.h"
#include "update/update_request.h"
#include "vdd/vdd.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kAlwaysOn = R"(["https://srv/","a","r","desk"])";
const std::string kNonce(64, 'a');

std::string update_request_text() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::system_now().time_since_epoch());
  return "official-update-v3\n" + std::to_string(ms.count()) + "\n" + kNonce;
}

void put(const fs::path& p, const std::string& text, mode_t mode = 0600) {
  std::ofstream(p, std::ios::binary) << text;
  ::chmod(p.c_str(), mode);
}

// ---- the world the operations run in: every folder under one temporary root

struct World {
  test_support::TempDir tmp;
  fs::path pd = tmp.path / "pd";
  test_support::ScopedEnv program_data{"ProgramData", pd.string()};
  test_support::ScopedEnv runtime{"VELMORA_RUNTIME_DIR", (tmp.path / "run").string()};
  test_support::ScopedEnv home{"HOME", (tmp.path / "home").string()};
  test_support::ScopedEnv profile{"USERPROFILE", (tmp.path / "home").string()};
  test_support::ScopedEnv temp{"TEMP", (tmp.path / "temp").string()};
  test_support::ScopedEnv unit_dir{main_host::kUnitDirEnv, (tmp.path / "systemd").string()};
  fs::path outside = tmp.path / "outside";  // where planted links point: files root owns
  logging::ScopedCapture cap{"trace"};
  platform::RecordingRunner runner;
  test_support::FakeSessions sessions;
  update::RelaunchDeps relaunch;
  int update_starts = 0;
  int launches = 0;

  World() {
    for (const auto& d : {pd, platform::product_dir(), platform::logs_dir(), platform::requests_dir(), pd / "VirtualDisplayDriver",
                          tmp.path / "run", tmp.path / "home", tmp.path / "temp", tmp.path / "systemd",
                          tmp.path / "bin", outside}) {
      fs::create_directories(d);
      ::chmod(d.c_str(), 0755);
    }
    ::chmod((tmp.path / "run").c_str(), 0700);
    std::ofstream(tmp.path / "bin" / update::kClientProgram) << "#!/bin/sh\n";
    sessions.add(test_support::own_session("2"));
    sessions.set_active("2");
    relaunch.sessions = &sessions;
    relaunch.program_path = [this]() -> base::Result<std::string> {
      return (tmp.path / "bin" / "velmora-host").string();
    };
    relaunch.launch = [this](const std::string&, const std::vector<std::string>&, const std::string&) {
      ++launches;
      return base::Result<std::uint32_t>(std::uint32_t{4321});
    };
    update::UPDATE_IN_PROGRESS = false;
  }
  ~World() { update::UPDATE_IN_PROGRESS = false; }

  fs::path secure_folder() const { return update::secure_update_paths(platform::product_dir(), platform::logs_dir()).folder; }
  fs::path log_file() const {
    return platform::logs_dir() / logging::DailyFileSink::file_name(main_host::kServiceLogPrefix,
                                                                     base::Clock::system_now());
  }
  bool logged(const std::string& part) {
    for (const auto& l : cap.short_lines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  void apply_update() {
    (void)update::prepare_requests_folder(platform::requests_dir());
    update::LAST_UPDATE_ACCEPTED.reset();
    update::apply_update_request(
        [this](fs::path, fs::path) {
          ++update_starts;
          update::UPDATE_IN_PROGRESS = false;
        },
        [] { return std::optional<uid_t>(::geteuid()); });
  }
};

// An operation of the host. A reader answers whether it acted on what it found; a writer
// whether it reports having written.
using Op = std::function<bool(World&)>;

namespace ops {
bool load_always_on(World&) { return token_store::load_always_on_config().has_value(); }
bool save_always_on(World&) {
  token_store::save_always_on_config({"https://srv/", "a2", "r2", "desk"});
  return true;
}
bool load_identity(World&) { return token_store::load_device_identity().has_value(); }
bool persist_identity(World&) {
  token_store::persist_device_identity(kUuid);
  return true;
}
bool vdd_read(World&) { return vdd::read_monitor_count().has_value(); }
bool vdd_set(World&) { return vdd::set_monitor_count(1).ok(); }
bool vdd_ensure(World&) { return vdd::ensure_settings_file().ok(); }
bool vdd_install(World&) {
  vdd::install();
  return true;
}
bool handle_markers(World& w) {
  host_control::handle_markers(host_control::marker_dir(), w.runner, ::geteuid());
  return !w.runner.calls().empty() || w.logged("secure attention sequence requested");
}
bool request_restart(World&) {
  host_control::request_restart();
  return true;
}
bool request_sas(World&) {
  host_control::request_sas();
  return true;
}
bool take_update_request(World& w) {
  w.apply_update();
  return w.update_starts > 0 || fs::exists(fs::symlink_status(platform::requests_dir() / "update.failed"));
}
// The answers, after a genuine request in the real marker folder.
bool answer_refused_request(World& w) {
  put(platform::requests_dir() / "update.request", "official-update-v2\n1\n" + kNonce);
  w.apply_update();
  return true;
}
bool answer_accepted_request(World& w) {
  put(platform::requests_dir() / "update.request", update_request_text());
  w.apply_update();
  return w.update_starts == 1;
}
bool relaunch_client(World& w) {
  (void)update::relaunch_viewer(w.relaunch);
  return w.launches > 0;
}
bool open_log(World&) {
  auto file = main_host::open_log_file(main_host::kServiceLogPrefix);
  if (!file) return false;
  spdlog::details::log_msg msg("velmora_host", spdlog::level::info, "written through");
  file->sink->log(msg);
  file->sink->flush();
  return true;
}
bool install_unit(World& w) {
  return main_host::install_service(w.runner, main_host::unit_dir(), "/usr/bin/velmora-host", "/usr/bin/systemctl")
      .ok();
}
bool check_highest(World& w) {
  auto st = update::check_highest_accepted_version(w.secure_folder(), "1.0");
  return !st && st.error().find("older") != std::string::npos;
}
bool store_highest(World& w) { return update::store_highest_accepted_version(w.secure_folder(), "2.0").ok(); }
bool runtime_dir(World&) { return platform::ensure_runtime_dir().ok(); }
bool secure_folder(World& w) { return update::prepare_secure_update_folder(w.secure_folder()).ok(); }
}  // namespace ops

// ---- hostile things at a file's name

enum class Form { symlink, fifo, device, foreign_owner, hard_link, group_writable, other_writable };

const char* form_name(Form f) {
  switch (f) {
    case Form::symlink: return "symlink";
    case Form::fifo: return "fifo";
    case Form::device: return "device";
    case Form::foreign_owner: return "foreign_owner";
    case Form::hard_link: return "hard_link";
    case Form::group_writable: return "group_writable";
    case Form::other_writable: return "other_writable";
  }
  return "?";
}

const std::vector<Form> kAllForms = {Form::symlink,   Form::fifo,           Form::device,        Form::foreign_owner,
                                     Form::hard_link, Form::group_writable, Form::other_writable};
// Forms that say nothing about a file its writer's own user leaves: only what is never a file.
const std::vector<Form> kNotAFile = {Form::symlink, Form::fifo, Form::device};

enum class Kind { reader, writer };

struct FileRow {
  std::string name;
  std::function<fs::path(World&)> path;
  std::string content;  // what a genuine file holds, so that acting on it would show
  Kind kind;
  Op op;
  std::vector<Form> forms = kAllForms;
};

fs::path in_product(const char* name) { return platform::product_dir() / name; }
fs::path in_markers(const char* name) { return host_control::marker_dir() / name; }

std::vector<FileRow> file_rows() {
  auto product = [](const char* n) { return [n](World&) { return in_product(n); }; };
  auto markers = [](const char* n) { return [n](World&) { return in_markers(n); }; };
  auto vdd_file = [](World&) { return vdd::settings_path(); };
  auto highest = [](World& w) {
    (void)update::prepare_secure_update_folder(w.secure_folder());
    return w.secure_folder() / "highest.version";
  };
  return {
      {"always_on_load", product("always_on_state.json"), kAlwaysOn, Kind::reader, ops::load_always_on},
      {"always_on_save", product("always_on_state.json"), kAlwaysOn, Kind::writer, ops::save_always_on},
      {"identity_load", product("device_identity"), kUuid, Kind::reader, ops::load_identity},
      {"identity_persist", product("device_identity"), kUuid, Kind::writer, ops::persist_identity},
      {"vdd_read", vdd_file, vdd::settings_template(), Kind::reader, ops::vdd_read},
      {"vdd_set_count", vdd_file, vdd::settings_template(), Kind::writer, ops::vdd_set},
      {"vdd_ensure", vdd_file, vdd::settings_template(), Kind::writer, ops::vdd_ensure},
      {"vdd_install", vdd_file, vdd::settings_template(), Kind::writer, ops::vdd_install},
      {"restart_marker_take", markers(host_control::kRestartMarker), "1", Kind::reader, ops::handle_markers},
      {"sas_marker_take", markers(host_control::kSasMarker), "1", Kind::reader, ops::handle_markers},
      {"restart_marker_write", markers(host_control::kRestartMarker), "1", Kind::writer, ops::request_restart},
      {"sas_marker_write", markers(host_control::kSasMarker), "1", Kind::writer, ops::request_sas},
      // The client's own user writes the request: owner, mode and links of a file are its business.
      {"update_request_take", [](World&) { return platform::requests_dir() / "update.request"; }, update_request_text(),
       Kind::reader, ops::take_update_request, kNotAFile},
      {"update_failed_write", [](World&) { return platform::requests_dir() / "update.failed"; }, "earlier failure",
       Kind::writer, ops::answer_refused_request},
      {"update_accepted_write", [](World&) { return platform::requests_dir() / "update.accepted"; }, "earlier answer",
       Kind::writer, ops::answer_accepted_request},
      {"relaunch_marker_write", product("app.relaunch"), "1", Kind::writer, ops::answer_accepted_request},
      {"relaunch_marker_take", product("app.relaunch"), "update-button-v2", Kind::reader, ops::relaunch_client},
      {"daily_log", [](World& w) { return w.log_file(); }, "", Kind::writer, ops::open_log},
      {"systemd_unit", [](World&) { return main_host::unit_dir() / main_host::kUnitFileName; }, "[Unit]\n",
       Kind::writer, ops::install_unit},
      {"highest_version_check", highest, "9.9", Kind::reader, ops::check_highest},
      {"highest_version_store", highest, "9.9", Kind::writer, ops::store_highest},
  };
}

// What was planted, and how to tell afterwards whether it was used.
struct Planted {
  Form form;
  fs::path at;
  fs::path target;  // the link's target or the other hard link
  ino_t inode = 0;
  int observer = -1;  // an open descriptor on the planted file
  std::string content;

  int pin = -1;
  ~Planted() {
    if (observer >= 0) ::close(observer);
    if (pin >= 0) ::close(pin);
  }
  static ino_t inode_at(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  bool still_at_name() const { return inode != 0 && inode_at(at) == inode; }
  std::string observed() const {
    std::string out;
    char buf[4096];
    for (off_t off = 0;;) {
      ssize_t n = ::pread(observer, buf, sizeof buf, off);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
    return out;
  }
};

void plant(Planted& p, World& w) {
  static int serial = 0;
  const fs::path elsewhere = w.outside / ("planted-" + std::to_string(++serial));
  if (p.form == Form::symlink || p.form == Form::hard_link) p.target = elsewhere;
  switch (p.form) {
    case Form::symlink:
      put(p.target, p.content, 0644);
      fs::create_symlink(p.target, p.at);
      break;
    case Form::fifo: ASSERT_EQ(::mkfifo(p.at.c_str(), 0600), 0); break;
    case Form::device:
      // The null device's own numbers; a link to /dev/null where no device can be made.
      if (::mknod(p.at.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) != 0) fs::create_symlink("/dev/null", p.at);
      break;
    case Form::hard_link:
      put(p.target, p.content, 0644);
      fs::create_hard_link(p.target, p.at);
      break;
    case Form::foreign_owner:
    case Form::group_writable:
    case Form::other_writable:
      put(p.at, p.content, p.form == Form::group_writable ? 0660 : p.form == Form::other_writable ? 0646 : 0644);
      if (p.form == Form::foreign_owner) {
        ASSERT_EQ(::chown(p.at.c_str(), 65534, 65534), 0);
      }
      break;
  }
  p.inode = Planted::inode_at(p.at);
  // Held so that its inode number cannot come back on a file made in its place.
  p.pin = ::open(p.at.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  ASSERT_GE(p.pin, 0);
  if (p.form != Form::symlink && p.form != Form::device && p.form != Form::fifo) {
    p.observer = ::open(p.at.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(p.observer, 0);
  }
}

// Runs `op` and fails when it is still busy after a short while: a FIFO opened for blocking
// reads or writes. The blocked call is then released by opening the FIFO from here, and
// whatever it wrote is returned in `leaked`.
bool run_guarded(const Op& op, World& w, const Planted& p, std::string& leaked) {
  auto done = std::async(std::launch::async, [&] { return op(w); });
  if (done.wait_for(3s) == std::future_status::ready) return done.get();
  ADD_FAILURE() << "hung on the planted " << form_name(p.form);
  while (done.wait_for(0ms) != std::future_status::ready) {
    int fd = ::open(p.at.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    std::this_thread::sleep_for(100ms);
    if (fd >= 0) {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) leaked.append(buf, static_cast<std::size_t>(n));
      ::close(fd);
    }
  }
  return done.get();
}

struct FileCase {
  std::size_t row;
  Form form;
};

// One case per row and form of a table.
template <class Case, class Rows>
std::vector<Case> cases_of(const Rows& rows) {
  std::vector<Case> out;
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (auto f : rows[i].forms) out.push_back({i, f});
  return out;
}

std::vector<FileCase> file_cases() { return cases_of<FileCase>(file_rows()); }

std::string file_case_name(const testing::TestParamInfo<FileCase>& info) {
  return file_rows()[info.param.row].name + "_" + form_name(info.param.form);
}

class HostileFile : public testing::TestWithParam<FileCase> {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
};

TEST_P(HostileFile, RefusedOrNeverWrittenThrough) {
  World w;
  const FileRow row = file_rows()[GetParam().row];
  const Form form = GetParam().form;
  if (form == Form::foreign_owner && ::geteuid() != 0) GTEST_SKIP() << "needs root: hands a file to another owner";

  Planted p;
  p.form = form;
  p.at = row.path(w);
  p.content = row.content;
  plant(p, w);
  if (HasFatalFailure()) return;

  std::string leaked;
  const bool result = run_guarded(row.op, w, p, leaked);
  if (row.kind == Kind::reader) {
    EXPECT_FALSE(result) << row.name << " acted on a planted " << form_name(form);
  } else {
    // A writer may refuse or put a file of its own at the name; never write into what is there.
    EXPECT_FALSE(result && p.still_at_name()) << row.name << " wrote into a planted " << form_name(form);
  }
  EXPECT_EQ(leaked, "") << "written into the FIFO";
  if (!p.target.empty()) {
    EXPECT_EQ(test_support::read_file(p.target), p.content) << "the file behind the " << form_name(form);
  }
  if (p.observer >= 0) {
    EXPECT_EQ(p.observed(), p.content) << "the planted file itself";
  }
}

INSTANTIATE_TEST_SUITE_P(Files, HostileFile, testing::ValuesIn(file_cases()), file_case_name);

// ---- hostile things at a folder's name

enum class DirForm { symlink, foreign_owner };

const char* dir_form_name(DirForm f) { return f == DirForm::symlink ? "symlink" : "foreign_owner"; }

// What a link at the folder's name is afterwards. Our own places (product, logs, requests) are
// made real folders by whatever prepares them; everything else leaves the link, for someone to
// look at. A folder of another account is never adopted, whatever the row.
enum class OnLink { replaced, left };

struct FolderRow {
  std::string name;
  std::function<fs::path(World&)> path;
  OnLink on_link;
  Kind kind;
  Op op;
  std::vector<DirForm> forms = {DirForm::symlink, DirForm::foreign_owner};
};

std::vector<FolderRow> folder_rows() {
  auto product = [](World&) { return platform::product_dir(); };
  auto logs = [](World&) { return platform::logs_dir(); };
  auto vdd_dir = [](World&) { return vdd::settings_path().parent_path(); };
  return {
      {"product_always_on_save", product, OnLink::replaced, Kind::writer, ops::save_always_on},
      {"product_identity_persist", product, OnLink::replaced, Kind::writer, ops::persist_identity},
      {"product_always_on_load", product, OnLink::left, Kind::reader, ops::load_always_on},
      {"product_identity_load", product, OnLink::left, Kind::reader, ops::load_identity},
      {"product_log_open", product, OnLink::replaced, Kind::writer, ops::open_log},
      {"product_relaunch_take", product, OnLink::left, Kind::reader, ops::relaunch_client},
      // The service prepares the requests folder, and so the product folder, before a request counts.
      {"product_update_request_take", product, OnLink::replaced, Kind::reader, ops::take_update_request},
      {"logs_log_open", logs, OnLink::replaced, Kind::writer, ops::open_log},
      {"runtime_markers_take", [](World&) { return platform::runtime_dir(); }, OnLink::left, Kind::reader,
       ops::handle_markers},
      {"requests_update_request_take", [](World&) { return platform::requests_dir(); }, OnLink::replaced,
       Kind::reader, ops::take_update_request},
      {"vdd_ensure", vdd_dir, OnLink::left, Kind::writer, ops::vdd_ensure},
      {"vdd_install", vdd_dir, OnLink::left, Kind::writer, ops::vdd_install},
      {"vdd_set_count", vdd_dir, OnLink::left, Kind::writer, ops::vdd_set},
      {"vdd_read", vdd_dir, OnLink::left, Kind::reader, ops::vdd_read},
      {"runtime", [](World&) { return platform::runtime_dir(); }, OnLink::left, Kind::writer, ops::runtime_dir},
      // Another account's update folder is replaced whole, so only the link is a case here.
      {"secure_update", [](World& w) { return w.secure_folder(); }, OnLink::left, Kind::writer,
       ops::secure_folder, {DirForm::symlink}},
  };
}

// Genuine files of every kind the folders hold, so that a reader acting on them would show.
void fill_genuine(const fs::path& dir) {
  for (const auto& d : {dir, dir / "logs"}) {
    fs::create_directories(d);
    put(d / "always_on_state.json", kAlwaysOn);
    put(d / "device_identity", kUuid, 0644);
    put(d / "app.relaunch", "update-button-v2", 0644);
    put(d / "vdd_settings.xml", "<count>2</count>", 0644);
    put(d / host_control::kRestartMarker, "1");
    put(d / host_control::kSasMarker, "1");
    put(d / "update.request", update_request_text(), 0644);
  }
}

// Every name under `dir` with its type and content.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
    auto rel = fs::relative(it->path(), dir).string();
    auto type = it->symlink_status().type();
    // The inode too: a file replaced by an equal one was still written in the planted folder.
    out[rel] = std::to_string(Planted::inode_at(it->path())) + ":" +
               (type == fs::file_type::regular ? "file:" + test_support::read_file(it->path())
                                               : "type:" + std::to_string(static_cast<int>(type)));
  }
  return out;
}

// Descriptors on every name under a folder, so that no inode number there is reused meanwhile.
struct Pins {
  std::vector<int> fds;
  explicit Pins(const fs::path& dir) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it)
      fds.push_back(::open(it->path().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  }
  ~Pins() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
};

struct FolderCase {
  std::size_t row;
  DirForm form;
};

std::vector<FolderCase> folder_cases() { return cases_of<FolderCase>(folder_rows()); }

std::string folder_case_name(const testing::TestParamInfo<FolderCase>& info) {
  return folder_rows()[info.param.row].name + "_" + dir_form_name(info.param.form);
}

class HostileFolder : public testing::TestWithParam<FolderCase> {};

TEST_P(HostileFolder, NeitherFollowedNorAdopted) {
  World w;
  const FolderRow row = folder_rows()[GetParam().row];
  const DirForm form = GetParam().form;
  if (form == DirForm::foreign_owner && ::geteuid() != 0) GTEST_SKIP() << "needs root: hands a folder to another owner";

  const fs::path at = row.path(w);
  fs::remove_all(at);
  fs::path watched;  // whatever the service must leave as it is
  if (form == DirForm::symlink) {
    watched = w.outside / "folder";
    fill_genuine(watched);
    fs::create_directory_symlink(watched, at);
  } else {
    watched = at;
    fill_genuine(at);
    for (const auto& p : {at, at / "logs"}) ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  }
  const auto before = snapshot(watched);
  Pins pins(watched);

  const bool result = row.op(w);
  if (row.kind == Kind::reader) {
    EXPECT_FALSE(result) << row.name << " acted through a planted folder";
  }
  EXPECT_EQ(snapshot(watched), before) << "what the planted folder holds";
  struct stat st {};
  ASSERT_EQ(::lstat(at.c_str(), &st), 0);
  if (form == DirForm::foreign_owner) {
    EXPECT_EQ(st.st_uid, 65534u) << "another user's folder is not adopted";
  } else if (row.on_link == OnLink::replaced) {
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << "the link at our own folder is replaced by a folder";
  } else {
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link is left for someone to look at";
  }
}

INSTANTIATE_TEST_SUITE_P(Folders, HostileFolder, testing::ValuesIn(folder_cases()), folder_case_name);

}  // namespace
