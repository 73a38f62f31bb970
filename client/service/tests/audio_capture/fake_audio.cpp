#include "fake_audio.h"

namespace audio_testing {

namespace pa = platform::audio;

class FakeStream final : public pa::InputStream {
 public:
  FakeStream(FakeAudioHost& host, pa::InputCallbacks cb, std::optional<std::string> play_error)
      : cb_(std::move(cb)), host_(host), play_error_(std::move(play_error)) {}
  ~FakeStream() override {
    {
      std::lock_guard l(host_.mu_);
      if (host_.live_ == this) host_.live_ = nullptr;
    }
    cb_ = {};
  }
  base::Status play() override {
    if (play_error_) return base::Err(*play_error_);
    std::lock_guard l(host_.mu_);
    host_.live_ = this;
    return base::ok();
  }
  pa::InputCallbacks cb_;

 private:
  FakeAudioHost& host_;
  std::optional<std::string> play_error_;
};

class FakeOutput final : public pa::OutputDevice {
 public:
  FakeOutput(FakeAudioHost& host, FakeDevice d) : host_(host), d_(std::move(d)) {}
  base::Result<std::string> name() const override {
    if (!d_.name) return base::Err("name unavailable");
    return *d_.name;
  }
  base::Result<pa::StreamConfig> default_output_config() const override {
    if (d_.config_error) return base::Err(*d_.config_error);
    return d_.config;
  }
  base::Result<std::unique_ptr<pa::InputStream>> build_loopback_stream(const pa::StreamConfig&,
                                                                       pa::InputCallbacks cb) override {
    {
      std::lock_guard l(host_.mu_);
      ++host_.built_;
    }
    if (d_.build_error) return base::Err(*d_.build_error);
    return std::unique_ptr<pa::InputStream>(new FakeStream(host_, std::move(cb), d_.play_error));
  }

 private:
  FakeAudioHost& host_;
  FakeDevice d_;
};

std::unique_ptr<pa::OutputDevice> FakeAudioHost::default_output_device() {
  std::lock_guard l(mu_);
  if (!device_) return nullptr;
  return std::make_unique<FakeOutput>(*this, *device_);
}

void FakeAudioHost::set_device(std::optional<FakeDevice> device) {
  std::lock_guard l(mu_);
  device_ = std::move(device);
}

bool FakeAudioHost::deliver_i16(const std::vector<std::int16_t>& s) {
  std::lock_guard l(mu_);
  if (!live_) return false;
  live_->cb_.i16(s);
  return true;
}

bool FakeAudioHost::deliver_u16(const std::vector<std::uint16_t>& s) {
  std::lock_guard l(mu_);
  if (!live_) return false;
  live_->cb_.u16(s);
  return true;
}

bool FakeAudioHost::deliver_f32(const std::vector<float>& s) {
  std::lock_guard l(mu_);
  if (!live_) return false;
  live_->cb_.f32(s);
  return true;
}

bool FakeAudioHost::fail_stream(const std::string& description) {
  std::lock_guard l(mu_);
  if (!live_) return false;
  live_->cb_.error(description);
  return true;
}

int FakeAudioHost::streams_built() {
  std::lock_guard l(mu_);
  return built_;
}

bool FakeAudioHost::playing() {
  std::lock_guard l(mu_);
  return live_ != nullptr;
}

}  // namespace audio_testing
