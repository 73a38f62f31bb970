#include "test_support/rtc_peer.h"

#include <future>
#include <memory>

namespace test_support {

using rtc::PeerConnection;
using rtc::SessionDescription;

namespace {

// The operation's result, waited for. The promise is shared with the callback: after a timeout the
// callback may still come, and must not land in this frame.
template <class T, class Start>
T wait_callback(Start start) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  start([p](T r) { p->set_value(std::move(r)); });
  return wait_for(f);
}

}  // namespace

base::Result<SessionDescription> create_offer(PeerConnection& pc) {
  return wait_callback<base::Result<SessionDescription>>([&](auto done) { pc.create_offer(std::move(done)); });
}

base::Result<SessionDescription> create_answer(PeerConnection& pc) {
  return wait_callback<base::Result<SessionDescription>>([&](auto done) { pc.create_answer(std::move(done)); });
}

base::Status set_local(PeerConnection& pc, SessionDescription d) {
  return wait_callback<base::Status>([&](auto done) { pc.set_local_description(std::move(d), std::move(done)); });
}

base::Status set_remote(PeerConnection& pc, SessionDescription d) {
  return wait_callback<base::Status>([&](auto done) { pc.set_remote_description(std::move(d), std::move(done)); });
}

rtc::StatsReport stats(PeerConnection& pc) {
  return wait_callback<rtc::StatsReport>([&](auto done) { pc.get_stats(std::move(done)); });
}

CandidateGate::CandidateGate(PeerConnection& pc, Send send) : send_(std::move(send)) {
  pc.on_ice_candidate([this](std::optional<rtc::IceCandidateInit> c) {
    if (c) add(*c);
  });
}

void CandidateGate::add(const rtc::IceCandidateInit& c) {
  std::lock_guard lk(mutex_);
  if (open_)
    send_(c);
  else
    held_.push_back(c);
}

void CandidateGate::release() {
  std::lock_guard lk(mutex_);
  open_ = true;
  for (auto& c : held_) send_(c);
  held_.clear();
}

InputChannels::InputChannels(PeerConnection& pc, Waiter& w, OnMessage on_message) {
  reliable = pc.create_data_channel("input-reliable").value();
  rtc::DataChannelInit rt;
  rt.ordered = false;
  rt.max_retransmits = 0;
  realtime = pc.create_data_channel("input-realtime", rt).value();
  for (auto& ch : {reliable, realtime}) {
    ch->on_open([this, &w] {
      ++opened;
      w.notify();
    });
    ch->on_message([&w, on_message, label = ch->label()](rtc::DataChannelMessage msg) {
      on_message(label, msg);
      w.notify();
    });
  }
}

base::Result<std::string> RemoteText::wait(std::chrono::milliseconds limit, const std::string& what) const {
  bool got = waiter.wait(
      [&] {
        std::lock_guard lk(mutex);
        return !text.empty();
      },
      limit);
  if (!got) return base::Err("no " + what + " from the peer within " + std::to_string(limit.count()) + " ms");
  std::lock_guard lk(mutex);
  return text;
}

base::Result<std::string> offer_and_apply_answer(PeerConnection& pc, CandidateGate& gate,
                                                 const std::function<void(const std::string&)>& send_offer,
                                                 const RemoteText& answer, std::chrono::milliseconds limit) {
  auto offer = create_offer(pc);
  if (!offer.ok()) return base::Err("create_offer: " + offer.error());
  if (auto st = set_local(pc, *offer); !st.ok()) return base::Err("set_local: " + st.error());
  send_offer(offer->sdp);
  gate.release();
  auto sdp = answer.wait(limit, "answer");
  if (!sdp.ok()) return sdp;
  auto desc = SessionDescription::answer(*sdp);
  if (!desc.ok()) return base::Err("answer: " + desc.error() + "\n" + *sdp);
  if (auto st = set_remote(pc, std::move(*desc)); !st.ok()) return base::Err("set_remote: " + st.error() + "\n" + *sdp);
  return sdp;
}

base::Result<std::string> answer_their_offer(PeerConnection& pc, CandidateGate& gate, const RemoteText& offer,
                                             const std::function<void(const std::string&)>& send_answer,
                                             std::chrono::milliseconds limit) {
  auto sdp = offer.wait(limit, "offer");
  if (!sdp.ok()) return sdp;
  auto desc = SessionDescription::offer(*sdp);
  if (!desc.ok()) return base::Err("offer: " + desc.error() + "\n" + *sdp);
  if (auto st = set_remote(pc, std::move(*desc)); !st.ok()) return base::Err("set_remote: " + st.error() + "\n" + *sdp);
  auto answer = create_answer(pc);
  if (!answer.ok()) return base::Err("create_answer: " + answer.error());
  if (auto st = set_local(pc, *answer); !st.ok()) return base::Err("set_local: " + st.error());
  send_answer(answer->sdp);
  gate.release();
  return answer->sdp;
}

}  // namespace test_support
