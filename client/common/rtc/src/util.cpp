#include <condition_variable>
#include <map>
#include <thread>

#include "base/ascii.h"
#include "core.h"
#include "logging/log.h"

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

namespace {
struct Reaper {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::pair<GstElement*, std::function<void()>>> q;
  std::atomic<std::size_t> live{0};
  Reaper() {
    std::thread([this] {
      std::unique_lock lk(m);
      for (;;) {
        cv.wait(lk, [&] { return !q.empty(); });
        auto [pipeline, after] = std::move(q.front());
        q.pop_front();
        lk.unlock();
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
        live.fetch_sub(1);
        if (after) after();
        lk.lock();
      }
    }).detach();
  }
};
Reaper& reaper() {
  static Reaper* r = new Reaper();
  return *r;
}
}  // namespace

void count_pipeline() { reaper().live.fetch_add(1); }
std::size_t live_pipelines() { return reaper().live.load(); }

void reap_pipeline(GstElement* pipeline, std::function<void()> after) {
  auto& r = reaper();
  {
    std::lock_guard lk(r.m);
    r.q.emplace_back(pipeline, std::move(after));
  }
  r.cv.notify_one();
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
