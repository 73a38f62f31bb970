#include <algorithm>
#include <condition_variable>
#include <map>
#include <thread>

#include "base/ascii.h"
#include "core.h"
#include "logging/log.h"

#include <gst/webrtc/ice.h>

namespace rtc::detail {

void ensure_gst() {
  static std::once_flag once;
  std::call_once(once, [] {
    gst_init(nullptr, nullptr);
    register_srtp_encoder();
  });
}

void SerialQueue::push(std::function<void()> f) {
  push_async([f = std::move(f)](Done done) {
    f();
    done();
  });
}

void SerialQueue::push_async(std::function<void(Done)> f) {
  std::lock_guard lk(m_);
  q_.push_back(std::move(f));
  if (!running_ && !paused_) schedule_locked();
}

void SerialQueue::resume() {
  std::lock_guard lk(m_);
  paused_ = false;
  if (!running_ && !q_.empty()) schedule_locked();
}

std::size_t SerialQueue::pending() const {
  std::lock_guard lk(m_);
  return q_.size();
}

void SerialQueue::schedule_locked() {
  running_ = true;
  ex_.post([self = shared_from_this()] { self->run_one(); });
}

void SerialQueue::run_one() {
  std::function<void(Done)> f;
  {
    std::lock_guard lk(m_);
    if (q_.empty()) {
      running_ = false;
      return;
    }
    f = std::move(q_.front());
    q_.pop_front();
  }
  auto once = std::make_shared<std::atomic<bool>>(false);
  f([self = shared_from_this(), once] {
    if (once->exchange(true)) return;
    std::lock_guard lk(self->m_);
    self->running_ = false;
    if (!self->q_.empty() && !self->paused_) self->schedule_locked();
  });
}

WorkerQueue::WorkerQueue() : worker_([this] { run(); }) {}

WorkerQueue::~WorkerQueue() {
  {
    std::lock_guard lk(m_);
    stopping_ = true;
  }
  cv_.notify_one();
  if (worker_.get_id() == std::this_thread::get_id()) {
    worker_.detach();
  } else {
    worker_.join();
  }
}

void WorkerQueue::post(std::function<void()> job) {
  {
    std::lock_guard lk(m_);
    if (!stopping_) {
      q_.push_back(std::move(job));
      job = nullptr;
    }
  }
  if (job) {
    job();
    return;
  }
  cv_.notify_one();
}

void WorkerQueue::run() {
  std::unique_lock lk(m_);
  for (;;) {
    cv_.wait(lk, [&] { return !q_.empty() || stopping_; });
    if (q_.empty()) return;
    auto job = std::move(q_.front());
    q_.pop_front();
    lk.unlock();
    job();
    lk.lock();
  }
}

namespace {

// Set once the reaper is going (at exit): what would have been handed to it runs in place.
std::atomic<bool> reaper_gone{false};

// One owned worker for every teardown, in order.
struct Reaper {
  ~Reaper() { reaper_gone.store(true); }
  std::atomic<std::size_t> live{0};
  std::atomic<std::size_t> held{0};
  WorkerQueue queue;  // last: ended first, while the counts are still there
};

Reaper& reaper() {
  static Reaper r;
  return r;
}

void on_reaper(std::function<void()> job) {
  if (reaper_gone.load()) {
    job();
    return;
  }
  reaper().queue.post(std::move(job));
}

void add_unique(std::vector<GObject*>& out, GObject* o) {
  if (!o) return;
  if (std::find(out.begin(), out.end(), o) != out.end()) {
    g_object_unref(o);
    return;
  }
  out.push_back(o);
}

// The object of an object-valued property, as a new reference; null where there is none.
GObject* property_object(gpointer from, const char* name) {
  if (!from || !g_object_class_find_property(G_OBJECT_GET_CLASS(from), name)) return nullptr;
  GObject* o = nullptr;
  g_object_get(from, name, &o, nullptr);
  return o;
}

void add_ice_of_dtls(std::vector<GObject*>& out, GObject* dtls) {
  if (!dtls) return;
  add_unique(out, property_object(dtls, "transport"));
  g_object_unref(dtls);
}

// Every ICE transport of the connection, each as a new reference.
std::vector<GObject*> ice_transports(GstElement* webrtc) {
  std::vector<GObject*> out;
  GArray* arr = nullptr;
  g_signal_emit_by_name(webrtc, "get-transceivers", &arr);
  if (arr) {
    for (guint i = 0; i < arr->len; ++i) {
      auto* t = g_array_index(arr, GstWebRTCRTPTransceiver*, i);
      for (const char* side : {"sender", "receiver"}) {
        GObject* end = property_object(t, side);
        if (!end) continue;
        add_ice_of_dtls(out, property_object(end, "transport"));
        g_object_unref(end);
      }
    }
    g_array_unref(arr);
  }
  if (GObject* sctp = property_object(webrtc, "sctp-transport")) {
    add_ice_of_dtls(out, property_object(sctp, "transport"));
    g_object_unref(sctp);
  }
  return out;
}

void ignore_candidate(GstWebRTCICE*, guint, const gchar*, gpointer) {}

struct HeldTransports {
  std::vector<GObject*> transports;
};

void release_held(HeldTransports* h) {
  for (GObject* o : h->transports) g_object_unref(o);
  delete h;
  reaper().held.fetch_sub(1);
}

// The ICE agent is finalized: nothing can walk its streams' references to the transports now.
void on_agent_gone(gpointer data, GObject*) {
  auto* h = static_cast<HeldTransports*>(data);
  on_reaper([h] { release_held(h); });
}

// libnice's agent can outlive webrtcbin (whoever else holds it: a name look-up of its own, a
// statistics query), and its end-of-gathering handler then walks its stream's references to
// transports that webrtcbin has finalized, and crashes. So each ICE transport is kept until the
// agent itself is finalized, and what the agent could still call into webrtcbin for is cut off.
void hold_ice_until_agent_gone(GstElement* webrtc) {
  GObject* ice = property_object(webrtc, "ice-agent");
  if (!ice) return;
  auto* h = new HeldTransports{ice_transports(webrtc)};
  for (GObject* o : h->transports)
    g_signal_handlers_disconnect_matched(o, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, webrtc);
  g_signal_handlers_disconnect_matched(ice, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, webrtc);
  gst_webrtc_ice_set_on_ice_candidate(GST_WEBRTC_ICE(ice), ignore_candidate, nullptr, nullptr);
  reaper().held.fetch_add(1);
  g_object_weak_ref(ice, on_agent_gone, h);
  g_object_unref(ice);
}

}  // namespace

void count_pipeline() { reaper().live.fetch_add(1); }
std::size_t live_pipelines() { return reaper().live.load(); }
std::size_t held_ice_transports() { return reaper().held.load(); }

void reap_pipeline(GstElement* pipeline, GstElement* webrtc, std::function<void()> after) {
  on_reaper([pipeline, webrtc, after = std::move(after)] {
    gst_element_set_state(pipeline, GST_STATE_NULL);
    if (webrtc) hold_ice_until_agent_gone(webrtc);
    gst_object_unref(pipeline);
    reaper().live.fetch_sub(1);
    if (after) after();
  });
}

void reap_object(gpointer object) {
  on_reaper([object] { g_object_unref(object); });
}

std::string structure_to_string(const GstStructure* s) {
  gchar* t = gst_structure_to_string(s);
  std::string out = t ? t : "";
  g_free(t);
  return out;
}

GstCaps* codec_caps(const RtpCodecParameters& codec, MediaKind kind,
                    const std::vector<RtpHeaderExtensionInfo>& extensions, std::uint32_t ssrc) {
  const auto& cap = codec.capability;
  std::string name = base::ascii_upper(cap.mime_type.substr(cap.mime_type.find('/') + 1));
  GstCaps* caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING,
                                      kind == MediaKind::Audio ? "audio" : "video", "encoding-name", G_TYPE_STRING,
                                      name.c_str(), "payload", G_TYPE_INT, static_cast<int>(codec.payload_type),
                                      "clock-rate", G_TYPE_INT, static_cast<int>(cap.clock_rate), nullptr);
  GstStructure* s = gst_caps_get_structure(caps, 0);
  if (kind == MediaKind::Audio && cap.channels > 1)
    gst_structure_set(s, "encoding-params", G_TYPE_STRING, std::to_string(cap.channels).c_str(), nullptr);
  std::size_t i = 0;
  const std::string& f = cap.sdp_fmtp_line;
  while (i < f.size()) {
    std::size_t j = f.find(';', i);
    if (j == std::string::npos) j = f.size();
    std::string kv = f.substr(i, j - i);
    while (!kv.empty() && kv.front() == ' ') kv.erase(kv.begin());
    auto eq = kv.find('=');
    if (eq != std::string::npos && eq > 0)
      gst_structure_set(s, kv.substr(0, eq).c_str(), G_TYPE_STRING, kv.substr(eq + 1).c_str(), nullptr);
    i = j + 1;
  }
  for (const auto& fb : cap.rtcp_feedback) {
    std::string key = "rtcp-fb-" + fb.type + (fb.parameter.empty() ? "" : "-" + fb.parameter);
    gst_structure_set(s, key.c_str(), G_TYPE_BOOLEAN, TRUE, nullptr);
  }
  for (const auto& e : extensions) {
    std::string key = "extmap-" + std::to_string(e.id);
    gst_structure_set(s, key.c_str(), G_TYPE_STRING, e.uri.c_str(), nullptr);
  }
  if (ssrc) gst_structure_set(s, "ssrc", G_TYPE_UINT, ssrc, nullptr);
  return caps;
}

}  // namespace rtc::detail
