// The host service's own file-channel handlers at the other end of a real data channel, both
// ends in this process: the host offers `label` on its run time, the viewer answers through the
// app's peer adapter on the Qt loop and hands the channel to a file service.
// The host's headers before Qt's: they use "slots" as a name.
#pragma once

#include "file_transfer/file_transfer.h"
#include "rtc/asio.h"
#include "runtime/runtime.h"
#include "streaming/callbacks.h"
#include "test_support/rtc_peer.h"

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app_test_support.h"
#include "rtc/peer_connection.h"
#include "file_transfer_service.h"
#include "session_peer.h"

namespace app::testing {

class HostFilePeer {
 public:
  // tcpOffer answers tcp_transfer_info (the direct file server's offer); none says "none".
  explicit HostFilePeer(std::string label = "file-bulk", file_transfer::TcpOfferJob tcpOffer = {})
      : api_(std::make_shared<rtc::Api>(rtc::Api::with_defaults())),
        hostPc_(api_->new_peer_connection({}, rtc::asio_executor(rt_.executor())).value()),
        hostChannel_(hostPc_->create_data_channel(label).value()) {
    file_transfer::FileChannelSetup setup;
    setup.kind = file_transfer::FileChannelKind::Main;
    setup.uploads = uploads_;
    setup.downloads = downloads_;
    setup.files = files_;
    setup.tcp_offer = std::move(tcpOffer);
    streaming::install_file_channel_callbacks(hostChannel_, file_transfer::FileChannelKind::Main, rt_.executor(),
                                              file_transfer::make_file_channel_handlers(setup), "V1", downloads_,
                                              uploads_);
  }
  ~HostFilePeer() {
    if (peer_) {
      auto closing = peer_->close();
      pump([&] { return closing.done(); });
    }
    hostPc_->close();
  }

  // Offers, answers and waits for the channel to open; "" or what went wrong.
  std::string connect(const std::shared_ptr<FileTransferNotifier>& files) {
    auto made = makeRtcSessionPeerFactory(api_)->create({});
    if (!made.ok()) return made.error();
    peer_ = *made;
    peer_->onDataChannel = [this, files](std::shared_ptr<SessionDataChannel> ch) {
      channel_ = ch;
      files->setFileChannel(ch);
    };
    // Each side's candidates wait until the other applied its description.
    peer_->onIceCandidate = [this](std::optional<SessionIceCandidate> c) {
      if (!c) return;
      rtc::IceCandidateInit init;
      init.candidate = c->candidate.toStdString();
      if (c->sdpMid) init.sdp_mid = c->sdpMid->toStdString();
      if (c->sdpMLineIndex) init.sdp_mline_index = static_cast<std::uint16_t>(*c->sdpMLineIndex);
      if (hostAnswered_)
        hostPc_->add_ice_candidate(init, [](base::Status) {});
      else
        viewerCandidates_.push_back(init);
    };
    std::weak_ptr<SessionPeer> weakPeer = peer_;
    test_support::CandidateGate gate(*hostPc_, [this, weakPeer](const rtc::IceCandidateInit& c) {
      SessionIceCandidate candidate{
          QString::fromStdString(c.candidate),
          c.sdp_mid ? std::optional<QString>(QString::fromStdString(*c.sdp_mid)) : std::nullopt,
          c.sdp_mline_index ? std::optional<int>(*c.sdp_mline_index) : std::nullopt};
      onQtLoop([this, weakPeer, candidate] {
        auto p = weakPeer.lock();
        if (!p) return;
        if (viewerAnswered_)
          (void)p->addIceCandidate(candidate);
        else
          hostCandidates_.push_back(candidate);
      });
    });
    test_support::Waiter waiter;
    std::mutex mu;
    std::string answerSdp;
    std::atomic<bool> offered{false};
    base::Status offerResult = base::ok();
    std::thread offering([&] {
      auto r = test_support::offer_and_apply_answer(
          *hostPc_, gate,
          [&](const std::string& sdp) {
            onQtLoop([&, sdp] {
              (void)answer(peer_, QString::fromStdString(sdp), [&](std::string a) {
                viewerAnswered_ = true;
                for (const auto& c : hostCandidates_) (void)peer_->addIceCandidate(c);
                {
                  std::lock_guard lock(mu);
                  answerSdp = std::move(a);
                }
                waiter.notify();
              });
            });
          },
          {waiter, mu, answerSdp}, std::chrono::seconds(30));
      if (!r.ok()) offerResult = r.err();
      offered = true;
    });
    bool done = pump([&] { return offered.load(); }, std::chrono::seconds(40));
    offering.join();
    if (!done) return "the offer did not finish";
    if (!offerResult.ok()) return offerResult.error();
    hostAnswered_ = true;
    for (const auto& c : viewerCandidates_) hostPc_->add_ice_candidate(c, [](base::Status) {});
    if (!pump([&] { return channel_ && channel_->isOpen(); }, std::chrono::seconds(30)))
      return "the channel did not open";
    return {};
  }

  runtime::Runtime& runtime() { return rt_; }
  const file_transfer::SharedConsoleFiles& consoleFiles() const { return files_; }
  std::shared_ptr<SessionDataChannel> channel() const { return channel_; }

 private:
  static void onQtLoop(std::function<void()> fn) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
  }
  // done() runs only once the answer is set; a failed step leaves the offer unanswered.
  static Future<base::Status> answer(std::shared_ptr<SessionPeer> peer, QString offer,
                                     std::function<void(std::string)> done) {
    auto applying = peer->setRemoteDescription(rtc::SdpType::Offer, offer);
    VR_CO_TRY_STATUS(applying);
    auto creating = peer->createAnswer();
    VR_CO_TRY(QString sdp, creating);
    auto setting = peer->setLocalDescription(rtc::SdpType::Answer, sdp);
    VR_CO_TRY_STATUS(setting);
    done(sdp.toStdString());
    co_return base::ok();
  }

  runtime::Runtime rt_{runtime::RuntimeOptions{.worker_threads = 2}};
  std::shared_ptr<rtc::Api> api_;
  std::shared_ptr<rtc::PeerConnection> hostPc_;
  std::shared_ptr<rtc::DataChannel> hostChannel_;
  file_transfer::SharedConsoleFiles files_ =
      std::make_shared<file_transfer::ConsoleFiles>([] { return std::optional<uid_t>(::geteuid()); });
  file_transfer::UploadRegistry uploads_ = file_transfer::make_upload_registry();
  file_transfer::DownloadRegistry downloads_ = file_transfer::make_download_registry();
  std::shared_ptr<SessionPeer> peer_;
  std::shared_ptr<SessionDataChannel> channel_;
  std::vector<rtc::IceCandidateInit> viewerCandidates_;
  std::vector<SessionIceCandidate> hostCandidates_;
  bool hostAnswered_ = false;
  bool viewerAnswered_ = false;
};

}  // namespace app::testing
