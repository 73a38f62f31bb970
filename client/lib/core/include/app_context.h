// The process's one state container: every service of the app lives here once, created on first
// use, so window, tray and activation handlers reach the same objects as the screens. QML reaches
// a service as a singleton whose create() returns the container's object. Tests reset() the
// container between cases for fresh services.
#pragma once

#include <QObject>
#include <QQmlEngine>

#include <memory>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace app {

class AppContext {
 public:
  static AppContext& instance();

  // The one T of the container, made with T() on first use. T is a QObject owned by the container.
  template <typename T>
  T& get() {
    auto it = services_.find(std::type_index(typeid(T)));
    if (it == services_.end()) {
      auto made = std::make_unique<T>();
      T* raw = made.get();
      order_.push_back(std::move(made));
      services_.emplace(std::type_index(typeid(T)), raw);
      return *raw;
    }
    return *static_cast<T*>(it->second);
  }

  // Puts a prepared T in place (tests hand in one with fakes); the old one is destroyed.
  template <typename T>
  T& put(std::unique_ptr<T> service) {
    T* raw = service.get();
    auto it = services_.find(std::type_index(typeid(T)));
    if (it != services_.end()) {
      QObject* old = it->second;
      for (auto o = order_.begin(); o != order_.end(); ++o) {
        if (o->get() == old) {
          order_.erase(o);
          break;
        }
      }
    }
    order_.push_back(std::move(service));
    services_[std::type_index(typeid(T))] = raw;
    return *raw;
  }

  template <typename T>
  bool has() const {
    return services_.count(std::type_index(typeid(T))) != 0;
  }

  // Destroys every service, last made first.
  void reset();

  // For a QML singleton's create(): the container keeps ownership.
  template <typename T>
  static T* forQml() {
    T* service = &instance().get<T>();
    QQmlEngine::setObjectOwnership(service, QQmlEngine::CppOwnership);
    return service;
  }

 private:
  std::unordered_map<std::type_index, QObject*> services_;
  std::vector<std::unique_ptr<QObject>> order_;
};

}  // namespace app
