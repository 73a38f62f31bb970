// velmora_remote: the client's window program. Starts the memory guard, hosts the app in a QML
// engine, serves the keyboard-hook, keep-awake and GameStream video channels for its window, runs
// the emulator input bridge and the loop.
#include <QQmlApplicationEngine>
#include <QQuickWindow>

#include <chrono>
#include <future>
#include <thread>

#include "gamestream_video_plugin.h"
#include "keyboard_hook.h"
#include "ldplayer_input_bridge.h"
#include "media/library_log.h"
#include "memory_guard.h"
#include "method_channel.h"
#include "app_root.h"
#include "app_translations.h"
#include "clock.h"
#include "crash_service.h"
#include "log_service.h"
#include "startup.h"

int main(int argc, char** argv) {
  std::promise<void> guard_done;
  std::future<void> guard_ended = guard_done.get_future();
  std::thread guard([done = std::move(guard_done)]() mutable {
    runner::memory_guard(runner::process_counters());
    done.set_value();
  });

  // A window's update waits for the platform's update timer, 5 ms by default, before the scene
  // graph syncs: every new remote picture and cursor move would reach the screen that much later.
  if (!qEnvironmentVariableIsSet("QT_QPA_UPDATE_IDLE_TIME")) qputenv("QT_QPA_UPDATE_IDLE_TIME", "0");

  // FFmpeg's lines (the native library's decoders too) go through the app's log, not stderr.
  media::route_library_log();

  int code = 0;
  {
    app::Application application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("velmora_remote"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0.75+77"));
    // Every argument reaches the app, "--autostart" included.
    QStringList arguments = QCoreApplication::arguments().mid(1);
    // Every service's "now" and timers, the keyboard hook's and the log file's too.
    app::Clock clock;
    // The client's log file: every line of the process reaches it through Qt's messages. It
    // outlives the services and the plug-ins; what it still holds is written when it goes.
    app::LogService logs(QString(), &clock);
    logs.receiveQtMessages();
    // One language, the system locale's: what the screens say and the messages they show.
    auto translation = app::installAppTranslation();
    // The channels between the app and the plug-ins.
    app::RunnerChannels channels;
    runner::KeyboardHook hook(channels.keyboardHook, channels.screenAwake, clock);
    // The GameStream plug-in's pictures reach the app's view through these textures.
    app::TextureRegistrar textures;
    runner::GameStreamVideoPlugin video(textures, channels.gameStreamVideo);
    // The services (tray, sockets) go while the application still exists, after the engine and
    // before the plug-in.
    app::AppRoot root({clock, logs, textures, channels});
    {
      QQmlApplicationEngine engine;
      if (auto exit = app::startApp(root, application, engine, arguments)) {
        code = *exit;
      } else {
        auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
        hook.setWindow(window);
        video.setWindow(window);
        runner::LdPlayerInputBridge bridge;
        bridge.Start();
        code = QApplication::exec();
        bridge.Stop();
      }
    }
    application.reportCrashesTo(nullptr);
  }

  runner::memory_guard_stop().store(true);
  if (guard_ended.wait_for(std::chrono::milliseconds(3000)) == std::future_status::ready)
    guard.join();
  else
    guard.detach();
  return code;
}
