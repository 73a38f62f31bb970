#include "platform/input/recording.h"

namespace platform::input {

std::uint32_t RecordingSystemInput::send_input(std::span<const Input> inputs) {
  calls.push_back({std::vector<Input>(inputs.begin(), inputs.end()), false});
  if (inserted_script.empty()) return static_cast<std::uint32_t>(inputs.size());
  auto n = inserted_script.front();
  inserted_script.erase(inserted_script.begin());
  return n;
}

bool RecordingSystemInput::lock_on(std::uint16_t vk) {
  ++lock_reads;
  switch (vk) {
    case kVkNumLock: return (locks & 1) != 0;
    case kVkCapsLock: return (locks & 2) != 0;
    case kVkScrollLock: return (locks & 4) != 0;
    default: return false;
  }
}

void RecordingSystemInput::key_event(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) {
  calls.push_back({{KeyInput{vk, scan, flags}}, true});
}

bool RecordingSystemInput::post_key(std::uint64_t w, bool down, std::uint16_t vk, std::uint32_t lparam) {
  posts.push_back({w, down, vk, lparam});
  if (post_script.empty()) return true;
  bool r = post_script.front();
  post_script.erase(post_script.begin());
  return r;
}

base::Result<Point> RecordingSystemInput::cursor_position() {
  if (!cursor) return base::Err("cursor position unavailable");
  return *cursor;
}

std::vector<Input> RecordingSystemInput::all_inputs() const {
  std::vector<Input> out;
  for (const auto& c : calls) out.insert(out.end(), c.inputs.begin(), c.inputs.end());
  return out;
}

std::vector<PadLog::Entry> PadLog::of(const std::string& op) const {
  std::vector<Entry> out;
  for (const auto& e : entries)
    if (e.op == op) out.push_back(e);
  return out;
}

namespace {

class RecordingPad final : public PadTarget {
 public:
  RecordingPad(std::shared_ptr<PadLog> log, int id) : log_(std::move(log)), id_(id) {}
  ~RecordingPad() override {
    if (plugged_) log_->entries.push_back({id_, "unplug", {}});
    log_->entries.push_back({id_, "release", {}});
  }
  base::Status plug_in() override {
    log_->entries.push_back({id_, "plug_in", {}});
    if (log_->fail_plug_in) return base::Err("bus refused the pad");
    plugged_ = true;
    return base::ok();
  }
  base::Status wait_ready() override {
    log_->entries.push_back({id_, "wait_ready", {}});
    if (log_->fail_ready) return base::Err("pad not ready");
    return base::ok();
  }
  base::Status submit(const PadReport& r) override {
    log_->entries.push_back({id_, "submit", r});
    if (log_->fail_submit) return base::Err("report refused");
    return base::ok();
  }
  base::Status unplug() override {
    if (!plugged_) return base::Err("not plugged in");
    plugged_ = false;
    log_->entries.push_back({id_, "unplug", {}});
    return base::ok();
  }

 private:
  std::shared_ptr<PadLog> log_;
  int id_;
  bool plugged_ = false;
};

}  // namespace

base::Result<std::unique_ptr<PadTarget>> RecordingPadBus::create_x360() {
  int id = ++log_->created;
  log_->entries.push_back({id, "create", {}});
  return std::unique_ptr<PadTarget>(std::make_unique<RecordingPad>(log_, id));
}

}  // namespace platform::input
