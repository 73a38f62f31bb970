#include <gst/sdp/sdp.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "rtc/executor.h"
#include "rtc/stats.h"
#include "rtc/types.h"

namespace rtc {

std::string_view to_string(PeerConnectionState s) {
  static constexpr std::string_view names[] = {"Unspecified",  "New",    "Connecting", "Connected",
                                               "Disconnected", "Failed", "Closed"};
  return names[static_cast<int>(s)];
}
std::string_view to_string(IceConnectionState s) {
  static constexpr std::string_view names[] = {"Unspecified", "New",          "Checking", "Connected",
                                               "Completed",   "Disconnected", "Failed",   "Closed"};
  return names[static_cast<int>(s)];
}
std::string_view to_string(IceGatheringState s) {
  static constexpr std::string_view names[] = {"Unspecified", "New", "Gathering", "Complete", "Closed"};
  return names[static_cast<int>(s)];
}
std::string_view to_string(SignalingState s) {
  static constexpr std::string_view names[] = {
      "Unspecified",        "Stable", "HaveLocalOffer", "HaveRemoteOffer", "HaveLocalPranswer",
      "HaveRemotePranswer", "Closed"};
  return names[static_cast<int>(s)];
}
std::string_view to_string(DataChannelState s) {
  static constexpr std::string_view names[] = {"unspecified", "connecting", "open", "closing", "closed"};
  return names[static_cast<int>(s)];
}
std::string_view to_string(MediaKind k) { return k == MediaKind::Audio ? "audio" : "video"; }
std::string_view to_string(SdpType t) {
  static constexpr std::string_view names[] = {"offer", "pranswer", "answer", "rollback"};
  return names[static_cast<int>(t)];
}

namespace {
base::Result<SessionDescription> make_description(SdpType type, std::string sdp) {
  GstSDPMessage* msg = nullptr;
  gst_sdp_message_new(&msg);
  GstSDPResult r =
      gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()), static_cast<guint>(sdp.size()), msg);
  bool valid = r == GST_SDP_OK && gst_sdp_message_get_version(msg) != nullptr;
  gst_sdp_message_free(msg);
  if (!valid || sdp.rfind("v=", 0) != 0) return base::Err("SdpInvalidSyntax: the text is not a session description");
  return SessionDescription{type, std::move(sdp)};
}
}  // namespace

base::Result<SessionDescription> SessionDescription::offer(std::string sdp) {
  return make_description(SdpType::Offer, std::move(sdp));
}
base::Result<SessionDescription> SessionDescription::answer(std::string sdp) {
  return make_description(SdpType::Answer, std::move(sdp));
}

// ---- stats helpers

std::optional<std::int64_t> Stats::get_int(const std::string& key) const {
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  if (auto* i = std::get_if<std::int64_t>(&it->second)) return *i;
  if (auto* d = std::get_if<double>(&it->second)) return static_cast<std::int64_t>(*d);
  return std::nullopt;
}
std::optional<double> Stats::get_double(const std::string& key) const {
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  if (auto* d = std::get_if<double>(&it->second)) return *d;
  if (auto* i = std::get_if<std::int64_t>(&it->second)) return static_cast<double>(*i);
  return std::nullopt;
}
std::optional<std::string> Stats::get_string(const std::string& key) const {
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  if (auto* s = std::get_if<std::string>(&it->second)) return *s;
  return std::nullopt;
}
std::optional<bool> Stats::get_bool(const std::string& key) const {
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  if (auto* b = std::get_if<bool>(&it->second)) return *b;
  return std::nullopt;
}
const Stats* StatsReport::find(const std::string& id) const {
  for (const auto& s : stats)
    if (s.id == id) return &s;
  return nullptr;
}
std::vector<const Stats*> StatsReport::of_type(const std::string& type) const {
  std::vector<const Stats*> out;
  for (const auto& s : stats)
    if (s.type == type) out.push_back(&s);
  return out;
}
namespace {

const Stats* selected_remote(const StatsReport& report) {
  for (const Stats* pair : report.of_type("candidate-pair")) {
    if (pair->get_string("state") != "succeeded" || pair->get_bool("nominated") != true) continue;
    auto remote_id = pair->get_string("remoteCandidateId");
    if (const Stats* remote = remote_id ? report.find(*remote_id) : nullptr) return remote;
  }
  return nullptr;
}

// In the W3C names, whichever the agent used.
std::string candidate_type(const Stats& candidate) {
  const std::string type = candidate.get_string("candidateType").value_or("");
  if (type == "serverreflexive" || type == "server-reflexive") return "srflx";
  if (type == "peerreflexive" || type == "peer-reflexive") return "prflx";
  if (type == "relayed") return "relay";
  return type;
}

std::optional<std::string> address_of(const Stats& candidate) {
  if (auto a = candidate.get_string("address"); a && !a->empty()) return a;
  if (auto a = candidate.get_string("ip"); a && !a->empty()) return a;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> StatsReport::selected_remote_address() const {
  const Stats* remote = selected_remote(*this);
  return remote ? address_of(*remote) : std::nullopt;
}

std::optional<std::string> StatsReport::selected_remote_type() const {
  const Stats* remote = selected_remote(*this);
  if (!remote) return std::nullopt;
  return candidate_type(*remote);
}

std::optional<std::string> StatsReport::selected_peer_address() const {
  const Stats* remote = selected_remote(*this);
  const auto address = remote ? address_of(*remote) : std::nullopt;
  const auto type = selected_remote_type();
  if (!address) return std::nullopt;
  if (type == "host" || type == "srflx") return address;
  if (type != "prflx") return std::nullopt;
  // Learnt from the checks before the peer's own candidate came: the peer's when it announced
  // that address as its host or server-reflexive one.
  for (const Stats* other : of_type("remote-candidate")) {
    if (other == remote || address_of(*other) != address) continue;
    const auto other_type = candidate_type(*other);
    if (other_type == "host" || other_type == "srflx") return address;
  }
  return std::nullopt;
}

// ---- ThreadExecutor

struct ThreadExecutor::State {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Executor::Task> tasks;
  bool stop = false;
  std::thread thread;
};

ThreadExecutor::ThreadExecutor() : state_(std::make_shared<State>()) {
  state_->thread = std::thread([s = state_.get()] {
    std::unique_lock lk(s->mutex);
    for (;;) {
      s->cv.wait(lk, [&] { return s->stop || !s->tasks.empty(); });
      if (s->tasks.empty()) return;
      auto t = std::move(s->tasks.front());
      s->tasks.pop_front();
      lk.unlock();
      t();
      lk.lock();
    }
  });
}

ThreadExecutor::~ThreadExecutor() {
  {
    std::lock_guard lk(state_->mutex);
    state_->stop = true;
  }
  state_->cv.notify_all();
  if (state_->thread.get_id() == std::this_thread::get_id()) {
    state_->thread.detach();
  } else {
    state_->thread.join();
  }
}

Executor ThreadExecutor::executor() const {
  std::weak_ptr<State> weak = state_;
  return Executor([weak](Executor::Task t) {
    auto s = weak.lock();
    if (!s) return;
    {
      std::lock_guard lk(s->mutex);
      if (s->stop) return;
      s->tasks.push_back(std::move(t));
    }
    s->cv.notify_one();
  });
}

}  // namespace rtc
