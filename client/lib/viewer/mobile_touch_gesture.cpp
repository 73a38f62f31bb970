#include "mobile_touch_gesture.h"

namespace app {

void MobileTouchGestureController::cancelAll() {
  if (!disposed_) resetGestureState();
}

void MobileTouchGestureController::dispose() {
  if (disposed_) return;
  pointers_.clear();
  disposed_ = true;
}

bool MobileTouchGestureController::idle() const {
  return pointers_.isEmpty() && startPositions_.isEmpty() && lastPositions_.isEmpty() && !gesture_ && !gestureActive_;
}

void MobileTouchGestureController::resetGestureState() {
  gesture_.reset();
  pointers_.clear();
  startPositions_.clear();
  lastPositions_.clear();
  gestureActive_ = false;
}

}  // namespace app
