#pragma once
// Internals shared by the peer connection, its tracks and its channels.

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/sdp/sdp.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gst_glue.h"
#include "packetizer.h"
#include "rtc/peer_connection.h"

namespace rtc::detail {

inline constexpr const char* kLogTarget = "velmora_rtc";
inline constexpr const char* kClosedPipe = "io: read/write on closed pipe";

// Initialises GStreamer once, with our SRTP encoder in place of libsrtp's.
void ensure_gst();
void register_srtp_encoder();

// Runs posted tasks on the executor one at a time, in order. A paused queue keeps its tasks
// until resumed (used so that a freshly announced channel or track gets its handlers first).
class SerialQueue : public std::enable_shared_from_this<SerialQueue> {
 public:
  using Done = std::function<void()>;
  SerialQueue(Executor ex, bool paused = false) : ex_(std::move(ex)), paused_(paused) {}
  void push(std::function<void()> f);
  void push_async(std::function<void(Done)> f);
  void resume();
  std::size_t pending() const;

 private:
  void schedule_locked();
  void run_one();
  Executor ex_;
  mutable std::mutex m_;
  std::deque<std::function<void(Done)>> q_;
  bool running_ = false;
  bool paused_;
};

// Calls owner's handler with args on queue; the handler is read when the task runs.
template <class Owner, class Handler, class... Args>
void post_handler(SerialQueue& queue, std::shared_ptr<Owner> owner, Handler Owner::*member, Args... args) {
  queue.push([owner = std::move(owner), member, args...] {
    if (auto h = handler_of(*owner, member)) h(args...);
  });
}

// Runs jobs one after another on a thread of its own, which ends, after the jobs handed over
// before, when the queue goes (at exit for the static ones). A job handed over later runs in place.
class WorkerQueue {
 public:
  WorkerQueue();
  ~WorkerQueue();
  WorkerQueue(const WorkerQueue&) = delete;
  WorkerQueue& operator=(const WorkerQueue&) = delete;
  void post(std::function<void()> job);

 private:
  void run();
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  bool stopping_ = false;
  std::thread worker_;
};

// Tears pipelines down on a thread of its own: a GStreamer streaming thread must never wait
// for its own pipeline to stop. The webrtcbin inside (may be null) has its ICE transports kept
// until its ICE agent is finalized, whoever holds the agent past the pipeline.
void reap_pipeline(GstElement* pipeline, GstElement* webrtc, std::function<void()> after);
// Drops a reference on the same thread, after the teardowns handed over before it.
void reap_object(gpointer object);
void count_pipeline();
std::size_t live_pipelines();
// Connections whose ICE transports wait for their agent's end.
std::size_t held_ice_transports();

struct LocalTrackCore {
  RtpCodecCapability capability;
  std::string id;
  std::string stream_id;
  MediaKind kind = MediaKind::Video;
  Codec codec = Codec::Unknown;

  std::mutex m;
  bool attached = false;
  bool closed = false;
  // The head of the outgoing chain; null for a codec we cannot packetize. Under m.
  std::unique_ptr<PacketizerWriter> head;

  base::Status write_sample(const Sample& s);
};

struct PcCore;

struct SenderCore : std::enable_shared_from_this<SenderCore> {
  std::weak_ptr<PcCore> pc;
  std::shared_ptr<TrackLocalStaticSample> track;
  std::uint32_t ssrc = 0;
  std::shared_ptr<SerialQueue> queue;
  std::mutex m;
  std::deque<std::vector<std::uint8_t>> rtcp;
  std::function<void(base::Result<std::vector<std::uint8_t>>)> pending;
  bool stopped = false;
  void deliver_rtcp(std::span<const std::uint8_t> data);
  void fail_pending();
};

struct RemoteTrackCore : std::enable_shared_from_this<RemoteTrackCore> {
  std::shared_ptr<SerialQueue> queue;  // paused until on_track has run
  std::string id, stream_id, mid;
  MediaKind kind = MediaKind::Video;
  RtpCodecParameters codec;
  std::uint32_t ssrc = 0;
  std::shared_ptr<RtpReader> reader;  // interceptor chain

  std::mutex m;
  std::function<void(Frame)> on_frame;
  std::function<void(const rtp::Packet&)> on_rtp;
  std::atomic<bool> enabled{true};
  std::unique_ptr<FrameAssembler> assembler;
  std::atomic<std::size_t> queued{0};
  std::atomic<bool> gap{false};  // a frame was lost since the last one handed on
  GstElement* sink = nullptr;    // the appsink (owned reference): key-frame requests go up from it

  // Counters for statistics.
  std::atomic<std::uint64_t> frames_received{0};
  std::atomic<std::uint64_t> frames_dropped{0};
  std::atomic<std::uint64_t> frames_decoded{0};
  std::atomic<int> frame_width{0}, frame_height{0};
  std::string decoder_implementation;  // under m

  void on_buffer(GstBuffer* buf);
  ~RemoteTrackCore();
};

struct ChannelCore : std::enable_shared_from_this<ChannelCore> {
  GstWebRTCDataChannel* channel = nullptr;  // owned reference
  std::shared_ptr<SerialQueue> queue;
  std::mutex m;
  std::function<void()> on_open, on_close, on_low;
  std::function<void(std::string)> on_error;
  std::function<void(DataChannelMessage, std::function<void()>)> on_message;
  std::vector<gulong> handlers;
  bool open_reported = false;  // under m
  // Messages not yet handed to a handler, in order of arrival (under m). Until the first message
  // handler is set they wait for it: the peer may send as soon as the channel opens, before the
  // application has set its handler. Bounded, so a peer cannot fill it without end.
  std::deque<DataChannelMessage> undelivered;
  std::size_t undelivered_bytes = 0;
  bool message_handler_set = false;
  bool overflow_logged = false;
  void report_open();
  // On the channel's queue: keeps `msg` and hands every kept message to the handler in turn.
  void receive(DataChannelMessage msg, std::function<void()> done);
  // Hands the kept messages to the handler one after the other, then calls done.
  void drain(std::function<void()> done);
  // After a message handler was set: what arrived before goes to it.
  void handler_set();
  ~ChannelCore();
  void connect_signals();
};

struct LocalEntry {
  std::shared_ptr<LocalTrackCore> track;
  std::shared_ptr<SenderCore> sender;
  GstElement* appsrc = nullptr;                    // owned by the pipeline
  GstWebRTCRTPTransceiver* transceiver = nullptr;  // owned reference
  std::uint32_t ssrc = 0;
  RtpCodecParameters codec;  // the engine's entry
  std::vector<RtpHeaderExtensionInfo> offered_extensions;
  std::optional<StreamInfo> bound;
};

// The segment all local tracks of a connection announce. Bundled streams meet in one funnel that
// sends the segment of a track downstream again whenever the next packet comes from another
// track, through every element to the socket: with audio between video frames, twice per audio
// packet. Tracks whose segments are equal hand on this one event, which the funnel's source pad
// already holds, so nothing goes down.
struct SharedSegment {
  std::mutex m;
  GstEvent* event = nullptr;  // owned reference, under m
  ~SharedSegment() {
    if (event) gst_event_unref(event);
  }
};

struct PcCore : std::enable_shared_from_this<PcCore> {
  Executor ex;
  std::shared_ptr<SerialQueue> events;
  std::string id;
  MediaEngine media;
  SettingEngine settings;
  std::vector<std::shared_ptr<Interceptor>> interceptors;
  std::shared_ptr<RtcpReader> rtcp_reader;  // the interceptors' chain for incoming RTCP
  std::shared_ptr<RtcpWriter> rtcp_writer;

  GstElement* pipeline = nullptr;
  // Our own reference, kept until the core is gone (then dropped on the reaper's thread): every
  // path may use it without a lock, however late it runs after close.
  GstElement* webrtc = nullptr;

  mutable std::mutex m;
  bool closed = false;
  std::vector<LocalEntry> locals;
  std::shared_ptr<SharedSegment> segment = std::make_shared<SharedSegment>();
  std::vector<GstWebRTCRTPTransceiver*> recv_transceivers;  // owned references
  std::vector<std::shared_ptr<RemoteTrackCore>> remotes;
  std::vector<std::shared_ptr<SenderCore>> senders;
  std::vector<std::weak_ptr<ChannelCore>> channels;
  std::vector<std::string> local_mids;                             // by m-line of the local description
  std::vector<std::pair<unsigned, std::string>> extra_candidates;  // announced 1:1 NAT candidates
  std::vector<std::uintptr_t> rtcp_sessions;                       // sessions whose RTCP we read
  std::vector<std::pair<GObject*, gulong>> rtcp_handlers;
  std::vector<gulong> handler_ids;
  std::optional<std::string> remote_sdp;
  std::optional<SdpType> remote_type;
  // (address, port, type) of each candidate the peer announced, in its description or trickled.
  std::vector<std::tuple<std::string, std::int64_t, std::string>> announced_remote;
  // Notes a candidate line ("candidate:..." words) the peer announced; under m.
  void note_remote_candidate(const std::vector<std::string>& words);

  std::function<void(std::optional<IceCandidateInit>)> h_candidate;
  std::function<void(IceConnectionState)> h_ice;
  std::function<void(IceGatheringState)> h_gathering;
  std::function<void(PeerConnectionState)> h_state;
  std::function<void(SignalingState)> h_signaling;
  std::function<void(std::shared_ptr<DataChannel>)> h_channel;
  std::function<void(std::shared_ptr<TrackRemote>, std::shared_ptr<RtpReceiver>)> h_track;

  std::atomic<int> pc_state{static_cast<int>(PeerConnectionState::New)};
  std::atomic<int> ice_state{static_cast<int>(IceConnectionState::New)};
  std::atomic<int> gathering_state{static_cast<int>(IceGatheringState::New)};
  std::atomic<int> signaling_state{static_cast<int>(SignalingState::Stable)};

  ~PcCore();
  template <class Handler, class... Args>
  void announce(Handler PcCore::*member, Args... args) {
    post_handler(*events, shared_from_this(), member, args...);
  }
  template <class F>
  void emit(F f) {
    events->push(std::move(f));
  }

  // The pipeline (pc_pipeline.cpp).
  base::Status start(const Configuration& config);
  void close(std::function<void()> done);
  // webrtcbin's signals (pc_signals.cpp).
  void connect_signals();
  void connect_rtcp();
  // Tracks and transceivers (pc_tracks.cpp); the add_ ones are called under m.
  base::Result<std::shared_ptr<SenderCore>> add_local_track(const std::shared_ptr<TrackLocalStaticSample>& track,
                                                            const RtpCodecParameters& codec);
  base::Status add_transceiver(MediaKind kind, Direction direction);
  void on_pad_added(GstPad* pad);
  void bind_tracks(base::Status& verdict);
  void prepare_answer_codecs();
  // Descriptions (pc_sdp.cpp).
  void create_description(bool offer, std::function<void(base::Result<SessionDescription>)> done);
  void set_description(bool local, SessionDescription desc, std::function<void(base::Status)> done);
  void add_ice_candidate(IceCandidateInit candidate, std::function<void(base::Status)> done);
  void add_named_candidate(std::vector<std::string> words, unsigned mline);
  std::optional<SessionDescription> local_description();
  // Statistics (pc_stats.cpp).
  void get_stats(std::function<void(StatsReport)> done);
};

// Starts the look-up of the STUN servers' names, so that the first connection has their addresses.
void prepare_ice_servers(const std::vector<IceServer>& servers);

std::string structure_to_string(const GstStructure* s);
// The packet as one GStreamer buffer, header and payload in one block. A payload written into a
// block with headroom gets its header put in front and is wrapped, not copied.
GstBuffer* rtp_gst_buffer(const rtp::Packet& pkt);
// The end of a local stream's chain: pushes its packets into the appsrc, a video frame's at once,
// each stamped with its running time on the stream's clock.
std::shared_ptr<RtpWriter> make_appsrc_writer(GstElement* appsrc, bool video, std::uint32_t clock_rate);
// Caps for a codec with the registered header extensions of its kind.
GstCaps* codec_caps(const RtpCodecParameters& codec, MediaKind kind,
                    const std::vector<RtpHeaderExtensionInfo>& extensions, std::uint32_t ssrc);

}  // namespace rtc::detail
