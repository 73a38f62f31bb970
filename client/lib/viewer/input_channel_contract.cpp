#include "input_channel_contract.h"

namespace app {

int remoteButtonOf(int mask) {
  if (mask & 0x1) return 0;
  if (mask & 0x2) return 1;
  if (mask & 0x4) return 2;
  return -1;
}

int RemotePointerButtonTracker::press(int mask) {
  int button = remoteButtonOf(mask & ~buttons_);
  if (button < 0) button = remoteButtonOf(mask);
  buttons_ = mask;
  return button < 0 ? 0 : button;
}

int RemotePointerButtonTracker::release(int mask) {
  int button = remoteButtonOf(buttons_ & ~mask);
  buttons_ = mask;
  return button < 0 ? 0 : button;
}

}  // namespace app
