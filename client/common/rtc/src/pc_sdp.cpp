// Descriptions: what webrtcbin writes is edited on a parsed model before anyone sees it, and
// what the remote side sends is checked (and its bundle credentials made one) before
// webrtcbin reads it.

#include "core.h"
#include "local_names.h"
#include "logging/log.h"
#include "sdp_text.h"

namespace rtc::detail {
namespace {

constexpr const char* kClosedError = "InvalidStateError: peer connection is closed";

GstWebRTCSDPType gst_type(SdpType t) {
  switch (t) {
    case SdpType::Offer: return GST_WEBRTC_SDP_TYPE_OFFER;
    case SdpType::Pranswer: return GST_WEBRTC_SDP_TYPE_PRANSWER;
    case SdpType::Answer: return GST_WEBRTC_SDP_TYPE_ANSWER;
    case SdpType::Rollback: return GST_WEBRTC_SDP_TYPE_ROLLBACK;
  }
  return GST_WEBRTC_SDP_TYPE_OFFER;
}

// Names the tracks of the local description ("a=msid:<stream> <track>").
void name_tracks(PcCore& c, SdpModel& sdp) {
  auto sections = sdp.sections();
  std::lock_guard lk(c.m);
  std::size_t media_index = 0;
  std::vector<std::size_t> media_sections;
  for (std::size_t i = 0; i < sections.size(); ++i)
    if (sections[i].kind == "audio" || sections[i].kind == "video") media_sections.push_back(i);
  // Sections are matched to transceivers by m-line once assigned, else in creation order.
  GArray* arr = nullptr;
  g_signal_emit_by_name(c.webrtc, "get-transceivers", &arr);
  std::vector<GstWebRTCRTPTransceiver*> order;
  if (arr) {
    for (guint i = 0; i < arr->len; ++i) order.push_back(g_array_index(arr, GstWebRTCRTPTransceiver*, i));
  }
  for (auto* t : order) {
    unsigned mline = transceiver_mline(t);
    std::size_t index =
        mline != G_MAXUINT ? mline : (media_index < media_sections.size() ? media_sections[media_index] : SIZE_MAX);
    ++media_index;
    if (index >= sections.size()) continue;
    for (auto& e : c.locals) {
      if (e.transceiver != t) continue;
      sdp.remove(index, "a=msid:");
      sdp.remove(index, "a=ssrc:" + std::to_string(e.ssrc) + " msid:");
      sdp.append(index, {"a=msid:" + e.track->stream_id + " " + e.track->id});
    }
  }
  if (arr) g_array_unref(arr);
}

// The description webrtcbin wrote, with our edits: tracks named, and an offer made readable
// by older peers or an answer completed from the remote offer and the media engine.
std::string finish_description(PcCore& c, bool offer, const std::string& text) {
  auto sdp = SdpModel::parse(text);
  name_tracks(c, sdp);
  if (offer) {
    compat_offer(sdp);
  } else {
    std::optional<std::string> remote;
    {
      std::lock_guard lk(c.m);
      remote = c.remote_sdp;
    }
    if (remote) complete_answer(c.media, SdpModel::parse(*remote), sdp);
  }
  return sdp.write();
}

}  // namespace

void PcCore::create_description(bool offer, std::function<void(base::Result<SessionDescription>)> done) {
  {
    std::lock_guard lk(m);
    if (closed) {
      emit([done] { done(base::Err(kClosedError)); });
      return;
    }
  }
  GstPromise* p = make_promise<PcCore>(shared_from_this(), [offer, done](std::shared_ptr<PcCore> pc, GstPromise* p) {
    auto err = promise_error(p);
    if (err) {
      pc->emit([done, e = *err] { done(base::Err(e)); });
      return;
    }
    const GstStructure* reply = gst_promise_get_reply(p);
    GstWebRTCSessionDescription* desc = nullptr;
    if (reply)
      gst_structure_get(reply, offer ? "offer" : "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
    if (!desc) {
      pc->emit([done] { done(base::Err("OperationError: no session description was produced")); });
      return;
    }
    std::string sdp = description_text(desc);
    gst_webrtc_session_description_free(desc);
    SessionDescription d{offer ? SdpType::Offer : SdpType::Answer, finish_description(*pc, offer, sdp)};
    pc->emit([done, d] { done(d); });
  });
  if (!offer) prepare_answer_codecs();
  g_signal_emit_by_name(webrtc, offer ? "create-offer" : "create-answer", nullptr, p);
}

void PcCore::set_description(bool local, SessionDescription desc, std::function<void(base::Status)> done) {
  {
    std::lock_guard lk(m);
    if (closed) {
      emit([done] { done(base::Err(kClosedError)); });
      return;
    }
  }
  // Refused here, before webrtcbin or our own readers see it.
  auto model = SdpModel::parse(desc.sdp);
  auto sections = model.read_sections();
  if (!sections.ok()) {
    emit([done, e = sections.error()] { done(base::Err("SdpInvalidSyntax: " + e)); });
    return;
  }
  if (!local && desc.type == SdpType::Offer) {
    normalize_bundle(model);
    desc.sdp = model.write();
  }
  // The agent gets a remote description's candidates by address only; named ones go the way
  // trickled ones do, once the description is set.
  std::vector<std::pair<std::size_t, std::vector<std::string>>> named;
  if (!local) named = take_named_candidates(model);
  const std::string given = named.empty() ? desc.sdp : model.write();
  GstSDPMessage* msg = nullptr;
  if (gst_sdp_message_new_from_text(given.c_str(), &msg) != GST_SDP_OK || !msg) {
    if (msg) gst_sdp_message_free(msg);
    emit([done] { done(base::Err("SdpInvalidSyntax: the text is not a session description")); });
    return;
  }
  std::vector<std::string> mids;
  for (const auto& s : *sections) mids.push_back(s.mid);
  GstWebRTCSessionDescription* d = gst_webrtc_session_description_new(gst_type(desc.type), msg);
  GstPromise* p = make_promise<PcCore>(shared_from_this(), [local, desc, given, mids, done, named = std::move(named)](
                                                               std::shared_ptr<PcCore> pc, GstPromise* p) {
    auto err = promise_error(p);
    if (err) {
      pc->emit([done, e = *err] { done(base::Err(e)); });
      return;
    }
    {
      std::lock_guard lk(pc->m);
      if (local) {
        pc->local_mids = mids;
      } else {
        pc->remote_sdp = desc.sdp;
        pc->remote_type = desc.type;
        for (std::size_t at = given.find("a=candidate:"); at != std::string::npos;
             at = given.find("a=candidate:", at + 1)) {
          const std::size_t end = given.find_first_of("\r\n", at);
          pc->note_remote_candidate(split_words(std::string_view(given).substr(at + 2, end - at - 2)));
        }
      }
    }
    for (const auto& [mline, words] : named) pc->add_named_candidate(words, static_cast<unsigned>(mline));
    pc->emit([pc, done] {
      base::Status verdict;
      {
        std::lock_guard lk(pc->m);
        if (pc->closed) {
          done(base::Err(kClosedError));
          return;
        }
      }
      GstWebRTCSignalingState s;
      g_object_get(pc->webrtc, "signaling-state", &s, nullptr);
      if (s == GST_WEBRTC_SIGNALING_STATE_STABLE) {
        pc->bind_tracks(verdict);
        pc->connect_rtcp();
      }
      done(verdict);
    });
  });
  g_signal_emit_by_name(webrtc, local ? "set-local-description" : "set-remote-description", d, p);
  gst_webrtc_session_description_free(d);
}

void PcCore::add_ice_candidate(IceCandidateInit cand, std::function<void(base::Status)> done) {
  auto fail = [&](std::string e) { emit([done, e] { done(base::Err(e)); }); };
  std::optional<std::string> remote;
  {
    std::lock_guard lk(m);
    if (closed) return fail(kClosedError);
    remote = remote_sdp;
  }
  if (!remote) return fail("InvalidStateError: remote description is not set");
  std::string text = cand.candidate;
  if (text.rfind("a=", 0) == 0) text = text.substr(2);
  if (text.empty()) return emit([done] { done(base::ok()); });
  auto t = split_words(text);
  if (text.rfind("candidate:", 0) != 0 || t.size() < 8 || t[6] != "typ")
    return fail("OperationError: the candidate does not parse: " + text);
  auto sections = parse_sdp_sections(*remote);
  unsigned mline = 0;
  if (cand.sdp_mline_index) {
    mline = *cand.sdp_mline_index;
  } else if (cand.sdp_mid) {
    bool found = false;
    for (std::size_t i = 0; i < sections.size(); ++i) {
      if (sections[i].mid == *cand.sdp_mid) {
        mline = static_cast<unsigned>(i);
        found = true;
        break;
      }
    }
    if (!found) return fail("OperationError: no media section has mid " + *cand.sdp_mid);
  }
  if (mline >= sections.size())
    return fail("OperationError: m-line index " + std::to_string(mline) + " is out of range");
  if (IpAddress::parse(t[4])) {
    {
      std::lock_guard lk(m);
      note_remote_candidate(t);
    }
    g_signal_emit_by_name(webrtc, "add-ice-candidate", mline, text.c_str());
  } else {
    add_named_candidate(std::move(t), mline);
  }
  emit([done] { done(base::ok()); });
}

void PcCore::note_remote_candidate(const std::vector<std::string>& words) {
  // candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type>
  if (words.size() < 8 || words[6] != "typ") return;
  // A peer may announce many; the first few are all that count.
  if (announced_remote.size() < 64)
    announced_remote.emplace_back(words[4], parse_decimal<std::int64_t>(words[5]).value_or(0), words[7]);
}

// The agent gets addresses only: a `.local` name is looked up here within a deadline, and the
// candidate given with the address it has, or dropped (the peer's checks still reach us, as
// peer-reflexive candidates). Any other name is dropped at once.
void PcCore::add_named_candidate(std::vector<std::string> words, unsigned mline) {
  const std::string host = words[4];
  if (!is_local_name(host)) {
    VLOG_DEBUG(kLogTarget, "ICE candidate with host name {} dropped: only .local names are looked up", host);
    return;
  }
  std::weak_ptr<PcCore> weak = shared_from_this();
  resolve_local_name(
      host, kLocalNameDeadline, [weak, words = std::move(words), mline](std::optional<IpAddress> a) mutable {
        if (!a) {
          VLOG_DEBUG(kLogTarget, "{} gave no address within {} ms; its ICE candidate is dropped", words[4],
                     kLocalNameDeadline.count());
          return;
        }
        auto pc = weak.lock();
        if (!pc) return;
        VLOG_DEBUG(kLogTarget, "{} is {}; its ICE candidate is given to the agent", words[4], a->to_string());
        words[4] = a->to_string();
        {
          std::lock_guard lk(pc->m);
          if (pc->closed) return;
          pc->note_remote_candidate(words);
        }
        std::string text;
        for (const auto& w : words) text += (text.empty() ? "" : " ") + w;
        g_signal_emit_by_name(pc->webrtc, "add-ice-candidate", mline, text.c_str());
      });
}

// webrtcbin's current local description with the 1:1 NAT candidates we announced besides its own.
std::optional<SessionDescription> PcCore::local_description() {
  std::lock_guard lk(m);
  if (closed || !webrtc) return std::nullopt;
  GstWebRTCSessionDescription* d = nullptr;
  g_object_get(webrtc, "local-description", &d, nullptr);
  if (!d) return std::nullopt;
  SessionDescription out{d->type == GST_WEBRTC_SDP_TYPE_ANSWER ? SdpType::Answer : SdpType::Offer, description_text(d)};
  gst_webrtc_session_description_free(d);
  if (extra_candidates.empty()) return out;
  auto sdp = SdpModel::parse(out.sdp);
  for (const auto& [mline, cand] : extra_candidates) sdp.append(mline, {"a=" + cand});
  out.sdp = sdp.write();
  return out;
}

}  // namespace rtc::detail
