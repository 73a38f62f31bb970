#pragma once
// Driving one of our peer connections from a test: its callback operations waited for, and the
// start-up with a peer in another process (aiortc, the browser bridge) that speaks in lines.

#include <atomic>
#include <chrono>
#include <memory>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/data_channel.h"
#include "rtc/peer_connection.h"
#include "test_support/eventually.h"

namespace test_support {

// The callback operations, waited for (std::runtime_error after 10 s).
base::Result<rtc::SessionDescription> create_offer(rtc::PeerConnection& pc);
base::Result<rtc::SessionDescription> create_answer(rtc::PeerConnection& pc);
base::Status set_local(rtc::PeerConnection& pc, rtc::SessionDescription d);
base::Status set_remote(rtc::PeerConnection& pc, rtc::SessionDescription d);
rtc::StatsReport stats(rtc::PeerConnection& pc);

// Our local candidates, held until the peer has our description and sent as they come after.
class CandidateGate {
 public:
  using Send = std::function<void(const rtc::IceCandidateInit&)>;
  // Takes over the connection's on_ice_candidate; the gate must outlive the connection's use.
  CandidateGate(rtc::PeerConnection& pc, Send send);
  void release();

 private:
  void add(const rtc::IceCandidateInit& c);
  Send send_;
  std::mutex mutex_;
  bool open_ = false;
  std::vector<rtc::IceCandidateInit> held_;
};

// Our two input channels as the host makes them ("input-reliable"; "input-realtime", unordered
// without retransmits): opens are counted and each message is handed on with its channel's label;
// both notify `w`.
class InputChannels {
 public:
  using OnMessage = std::function<void(const std::string& label, const rtc::DataChannelMessage& msg)>;
  InputChannels(rtc::PeerConnection& pc, Waiter& w, OnMessage on_message);
  std::shared_ptr<rtc::DataChannel> reliable, realtime;
  std::atomic<int> opened{0};
};

// Where the other process's description lands: the handler writes `text` under `mutex` and notifies
// `waiter`.
struct RemoteText {
  Waiter& waiter;
  std::mutex& mutex;
  const std::string& text;
  // The text once it is not empty, or an error after `limit`.
  base::Result<std::string> wait(std::chrono::milliseconds limit, const std::string& what) const;
};

// We offer: makes and sets our offer, hands it to `send_offer`, opens the gate, waits for the
// answer and applies it. Returns the answer's SDP.
base::Result<std::string> offer_and_apply_answer(rtc::PeerConnection& pc, CandidateGate& gate,
                                                 const std::function<void(const std::string&)>& send_offer,
                                                 const RemoteText& answer, std::chrono::milliseconds limit);

// They offer: waits for their offer, applies it, makes and sets our answer, hands it to
// `send_answer` and opens the gate. Returns our answer's SDP.
base::Result<std::string> answer_their_offer(rtc::PeerConnection& pc, CandidateGate& gate, const RemoteText& offer,
                                             const std::function<void(const std::string&)>& send_answer,
                                             std::chrono::milliseconds limit);

}  // namespace test_support
