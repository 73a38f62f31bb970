// What the core's route table follows of the sign-in, which the sign-in feature keeps (its
// AuthNotifier): who is signed in, whether that is still being found out, and each change.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace app {

class SignInStatus {
 public:
  // The sign-in as the routes see it, its tokens left out.
  struct Summary {
    bool authenticated = false;
    bool loading = false;
    std::optional<QString> userId;  // who, not how the server spells their name this time
    std::optional<QString> error;
    bool operator==(const Summary&) const = default;
  };

  virtual ~SignInStatus() = default;
  virtual Summary summary() const = 0;
  // `changed` runs after each change of the sign-in while `context` lives.
  virtual QMetaObject::Connection onChanged(QObject* context, std::function<void()> changed) = 0;
};

}  // namespace app
