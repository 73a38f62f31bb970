// Which remote mouse button a pointer event means, from the button masks the view sees.
#pragma once

namespace app {

// Qt's pointer bits: 1 primary, 2 secondary, 4 middle. Remote numbers: 0 left, 1 right, 2 middle.
class RemotePointerButtonTracker {
 public:
  // The button a press with this mask adds (or, when it adds none, the first it holds).
  int press(int mask);
  // The button a release to this mask lets go of; a cancel releases with mask 0.
  int release(int mask);
  int buttons() const { return buttons_; }

 private:
  int buttons_ = 0;
};

// The first of primary, secondary, middle in mask as a remote button number, or -1.
int remoteButtonOf(int mask);

}  // namespace app
