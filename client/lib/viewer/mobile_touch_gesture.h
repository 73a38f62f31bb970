// The video view's touch state. Touch pointers reach the view like mouse pointers, so here the
// state is only created, reset with the view's held input and dropped with the view.
#pragma once

#include <QHash>
#include <QPointF>
#include <QSet>

#include <optional>

namespace app {

class MobileTouchGestureController {
 public:
  enum class Gesture { tap, drag, scroll };

  // Resets the state; nothing once disposed.
  void cancelAll();
  // Once: the pointers are forgotten and nothing resets the state again.
  void dispose();
  bool disposed() const { return disposed_; }
  bool idle() const;

 private:
  void resetGestureState();

  QSet<int> pointers_;
  QHash<int, QPointF> startPositions_;
  QHash<int, QPointF> lastPositions_;
  std::optional<Gesture> gesture_;
  bool gestureActive_ = false;
  bool disposed_ = false;
};

}  // namespace app
