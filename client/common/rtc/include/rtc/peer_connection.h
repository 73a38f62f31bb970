#pragma once
// Peer connections on GStreamer webrtcbin. Operations never block on the network; results and
// events arrive through callbacks on the connection's executor, one at a time and in order.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "rtc/data_channel.h"
#include "rtc/executor.h"
#include "rtc/interceptor.h"
#include "rtc/media_engine.h"
#include "rtc/rtp_sender.h"
#include "rtc/setting_engine.h"
#include "rtc/stats.h"
#include "rtc/track.h"
#include "rtc/types.h"

namespace rtc {

namespace detail {
struct PcCore;
}

class PeerConnection;

// Builds peer connections that share one media engine, interceptor registry and settings.
class Api {
 public:
  Api(MediaEngine media_engine = {}, InterceptorRegistry registry = {}, SettingEngine settings = {});
  // A media engine with the default codecs and no interceptors or settings.
  static Api with_defaults();

  base::Result<std::shared_ptr<PeerConnection>> new_peer_connection(const Configuration& config,
                                                                    Executor executor) const;

  const MediaEngine& media_engine() const { return media_engine_; }
  // The codecs a connection of this Api can receive (the registered ones), in order.
  std::vector<RtpCodecCapability> receiver_capabilities(MediaKind kind) const;
  const SettingEngine& settings() const { return settings_; }

 private:
  MediaEngine media_engine_;
  InterceptorRegistry registry_;
  SettingEngine settings_;
};

class PeerConnection {
 public:
  template <class T>
  using Callback = std::function<void(base::Result<T>)>;
  using StatusCallback = std::function<void(base::Status)>;

  explicit PeerConnection(std::shared_ptr<detail::PcCore> core);
  // Closes the connection if the caller has not.
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Adds a send-only transceiver for the track. A track belongs to one connection.
  base::Result<std::shared_ptr<RtpSender>> add_track(std::shared_ptr<TrackLocalStaticSample> track);
  // Adds a transceiver without a track (receive only), offering the registered codecs.
  base::Status add_transceiver(MediaKind kind, Direction direction = Direction::RecvOnly);
  base::Result<std::shared_ptr<DataChannel>> create_data_channel(const std::string& label,
                                                                 const DataChannelInit& init = {});

  void create_offer(Callback<SessionDescription> done);
  void create_answer(Callback<SessionDescription> done);
  void set_local_description(SessionDescription desc, StatusCallback done);
  void set_remote_description(SessionDescription desc, StatusCallback done);
  // Fails without a remote description, or when the candidate does not parse. An empty
  // candidate text (end of candidates) is accepted and ignored.
  void add_ice_candidate(IceCandidateInit candidate, StatusCallback done);

  // Current descriptions; the local one with the candidates gathered so far.
  std::optional<SessionDescription> local_description() const;
  std::optional<SessionDescription> remote_description() const;

  PeerConnectionState connection_state() const;
  IceConnectionState ice_connection_state() const;
  IceGatheringState ice_gathering_state() const;
  SignalingState signaling_state() const;

  void get_stats(std::function<void(StatsReport)> done);

  // Stops everything; the pipeline and its threads are released in the background. done (if
  // given) runs on the executor once they are gone. Further operations fail.
  void close(std::function<void()> done = {});
  bool closed() const;

  // Events. on_ice_candidate gets nullopt once gathering is complete.
  void on_ice_candidate(std::function<void(std::optional<IceCandidateInit>)> f);
  void on_ice_connection_state_change(std::function<void(IceConnectionState)> f);
  void on_ice_gathering_state_change(std::function<void(IceGatheringState)> f);
  void on_connection_state_change(std::function<void(PeerConnectionState)> f);
  void on_signaling_state_change(std::function<void(SignalingState)> f);
  // Channels the remote side opened in-band.
  void on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> f);
  void on_track(std::function<void(std::shared_ptr<TrackRemote>, std::shared_ptr<RtpReceiver>)> f);

 private:
  std::shared_ptr<detail::PcCore> core_;
};

// Number of peer connections whose pipelines still exist (for leak checks).
std::size_t live_pipeline_count();

// Makes one throw-away offer so that the first real peer connection starts without loading
// plugins or making a certificate. Blocks until done: run it on a blocking worker.
void warm_up();

// Looks the STUN servers' host names up in the background; a connection made before an answer
// came gathers without the server (webrtcbin is given addresses only). Never blocks.
void prepare_ice_servers(const std::vector<IceServer>& servers);

}  // namespace rtc
