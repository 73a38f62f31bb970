# Every third-party library, found once here and used by target name elsewhere.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS headers)
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)

pkg_check_modules(GST REQUIRED IMPORTED_TARGET GLOBAL
  gstreamer-1.0 gstreamer-base-1.0 gstreamer-app-1.0 gstreamer-rtp-1.0
  gstreamer-sdp-1.0 gstreamer-webrtc-1.0)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET GLOBAL libavcodec libavutil libavformat libswscale)
pkg_check_modules(X264 REQUIRED IMPORTED_TARGET GLOBAL x264)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET GLOBAL opus)
pkg_check_modules(X11LIBS REQUIRED IMPORTED_TARGET GLOBAL x11 xext xdamage xfixes xrandr xtst)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET GLOBAL libsystemd)
pkg_check_modules(VA IMPORTED_TARGET GLOBAL libva libva-drm)
# System audio: loopback capture on PulseAudio and resampling of foreign formats to 48 kHz stereo.
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET GLOBAL libpulse libpulse-simple)
pkg_check_modules(SWRESAMPLE REQUIRED IMPORTED_TARGET GLOBAL libswresample)

# Libraries no target links yet are looked for, not required, so that configuring does not
# depend on them; the folder whose target first links one makes it REQUIRED there.
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET GLOBAL libpng)
pkg_check_modules(ISAL QUIET IMPORTED_TARGET GLOBAL libisal)

if(NOT VELMORA_FUZZ)
  find_package(GTest REQUIRED)
  find_package(benchmark REQUIRED)
endif()

# The client UI (in the fuzz build too, whose fuzzers drive the app's handlers).
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Qml Quick QuickControls2 Network WebSockets DBus Test QuickTest
  LinguistTools)
find_package(Qt6Keychain REQUIRED)
# Qt's test library writes each test target's source and build folders into every source of it
# (for QFINDTESTDATA, which no test here uses), so a clone at another path would miss the
# compiler cache for all of them.
get_target_property(velmora_qt_test_defs Qt6::Test INTERFACE_COMPILE_DEFINITIONS)
list(FILTER velmora_qt_test_defs EXCLUDE REGEX "^QT_TESTCASE_(BUILD|SOURCE)DIR=")
set_target_properties(Qt6::Test PROPERTIES INTERFACE_COMPILE_DEFINITIONS "${velmora_qt_test_defs}")
qt_standard_project_setup()
# It turns moc on for every target, each then a scan step and an empty compile; only the Qt
# targets that declare classes for moc turn it on for themselves.
set(CMAKE_AUTOMOC OFF)
set(CMAKE_AUTOUIC OFF)
