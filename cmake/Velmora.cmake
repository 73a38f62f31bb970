# Project-wide helpers: warnings, sanitizers, precompiled headers, tests, fuzzers, benchmarks.

set(VELMORA_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)

if(NOT VELMORA_FULL_DEBUG_INFO)
  add_compile_options($<$<CONFIG:RelWithDebInfo>:-g1>)  # after the build type's -g: the last wins
endif()

if(VELMORA_SANITIZE OR VELMORA_FUZZ)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(VELMORA_FUZZ)
  # clang 14 cannot emit the function-type checks of coroutine frames ("Cannot represent a
  # difference across sections"); the rest of UBSan stays on.
  add_compile_options(-fsanitize=fuzzer-no-link -fno-sanitize=function)
endif()

# Precompiled headers for the heavy third-party headers, one per kind. Each kind's header is
# built once, by the object library velmora_pch_<kind>_build, and every target of that kind
# reuses it (REUSE_FROM). A precompiled header is only taken by a compile with the same flags,
# so the builder compiles like the users: the project's warnings and -fPIC (executables that
# use one compile with -fPIC as well, see velmora_use_pch). velmora_pch_<kind> carries the
# libraries whose headers it holds.
#
# Tests take the kind <kind>_test: the same headers and GoogleTest's, which every test source
# parses (1.5 to 2 s each); the kind `test` is GoogleTest's alone. A test kind's builder is made
# when a test first asks for it, at the tests' optimisation.
function(velmora_pch_kind kind)
  cmake_parse_arguments(A "" "" "HEADERS;LIBS" ${ARGN})
  set_property(GLOBAL PROPERTY VELMORA_PCH_${kind}_HEADERS ${A_HEADERS})
  add_library(velmora_pch_${kind} INTERFACE)
  target_link_libraries(velmora_pch_${kind} INTERFACE ${A_LIBS})
  # Some libraries' flags bring -pthread (and with it _REENTRANT); every user and the builder
  # take it, so that the macro does not tell them apart.
  target_compile_options(velmora_pch_${kind} INTERFACE -pthread)
  velmora_pch_builder(${kind} "" ${A_HEADERS})
endfunction()

# velmora_pch_builder(kind options header ...): velmora_pch_<kind>_build, compiled with options.
function(velmora_pch_builder kind options)
  if(NOT VELMORA_PCH)
    return()
  endif()
  set(stub ${CMAKE_BINARY_DIR}/velmora_pch/${kind}.cpp)
  if(NOT EXISTS ${stub})
    file(WRITE ${stub} "// Builds the shared precompiled header; no code of its own.\n")
  endif()
  add_library(velmora_pch_${kind}_build OBJECT ${stub})
  target_compile_options(velmora_pch_${kind}_build PRIVATE ${VELMORA_WARNINGS} ${options})
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # Clang stamps its headers' times into the header it builds, which ccache cannot hash.
    target_compile_options(velmora_pch_${kind}_build PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
  endif()
  target_link_libraries(velmora_pch_${kind}_build PRIVATE velmora_pch_${kind})
  target_precompile_headers(velmora_pch_${kind}_build PRIVATE ${ARGN})
endfunction()

# A test's own code compiles at -O1: 15-25 % less than -O2; the product code it drives keeps its
# optimisation. -O1 still matches the -O2 precompiled headers (both define __OPTIMIZE__). Nor
# does it carry line tables (a tenth of its compile): a test's failures name their own file and
# line, and the product code's stacks keep theirs.
set(VELMORA_TEST_OPTIMISATION $<$<CONFIG:RelWithDebInfo>:-O1> $<$<CONFIG:RelWithDebInfo>:-g0>)
set(VELMORA_GTEST_HEADERS <gmock/gmock.h> <gtest/gtest.h>)

# The test kind of kind (or of none, `test`), made on first use.
function(velmora_test_pch_kind kind)
  if(kind STREQUAL "test")
    set(base "")
  else()
    string(REGEX REPLACE "_test$" "" base ${kind})
  endif()
  if(TARGET velmora_pch_${kind})
    return()
  endif()
  add_library(velmora_pch_${kind} INTERFACE)
  target_link_libraries(velmora_pch_${kind} INTERFACE GTest::gmock GTest::gtest)
  set(headers "")
  if(base)
    target_link_libraries(velmora_pch_${kind} INTERFACE velmora_pch_${base})
    get_property(headers GLOBAL PROPERTY VELMORA_PCH_${base}_HEADERS)
  else()
    target_compile_options(velmora_pch_${kind} INTERFACE -pthread)
  endif()
  velmora_pch_builder(${kind} "${VELMORA_TEST_OPTIMISATION}" ${headers} ${VELMORA_GTEST_HEADERS})
endfunction()

velmora_pch_kind(asio
  HEADERS <boost/asio.hpp> <boost/asio/experimental/awaitable_operators.hpp> <boost/asio/experimental/channel.hpp>
  LIBS Boost::headers Threads::Threads)
velmora_pch_kind(beast
  HEADERS <boost/asio.hpp> <boost/asio/ssl.hpp> <boost/beast/core.hpp> <boost/beast/http.hpp>
    <boost/beast/websocket.hpp> <boost/beast/ssl.hpp> <boost/beast/websocket/ssl.hpp>
  LIBS Boost::headers OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
velmora_pch_kind(gst
  HEADERS <gst/gst.h> <gst/webrtc/webrtc.h> <gst/sdp/sdp.h>
  LIBS PkgConfig::GST)
# The Qt headers most of the app's sources use; the whole modules would cost their users more to
# load than they save.
velmora_pch_kind(qt
  HEADERS <QObject> <QString> <QByteArray> <QVariant> <QVariantMap> <QPointer> <QTimer>
    <QCoreApplication> <QGuiApplication> <QFile> <QDir> <QFileInfo> <QTemporaryDir> <QJsonDocument>
    <QJsonObject> <QJsonArray> <QUrl> <QDateTime> <QRegularExpression> <QLoggingCategory> <QImage>
    <QQmlEngine> <QQuickWindow> <QQuickItem> <QTcpSocket> <QTcpServer> <QNetworkAccessManager>
  LIBS Qt6::Core Qt6::Gui Qt6::Widgets Qt6::Qml Qt6::Quick Qt6::QuickControls2 Qt6::Network Qt6::WebSockets)

# Gives target the shared precompiled header of its kind.
function(velmora_use_pch target kind)
  target_link_libraries(${target} PRIVATE velmora_pch_${kind})
  if(NOT VELMORA_PCH)
    return()
  endif()
  target_precompile_headers(${target} REUSE_FROM velmora_pch_${kind}_build)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    # -fPIE would make the header unusable here; -fPIC code links into the PIE all the same.
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${target} PRIVATE -fPIC)
  endif()
endfunction()

# velmora_unity_sources(out stem size source ...): the sources, their .cpp files replaced by
# files that include them, size to a file (0: all in one), named stem.cpp or stem_<n>.cpp. A
# batch parses the headers and generates the templates its sources share once: the libraries
# marked UNITY compile in half the processor time so. The files include by paths relative
# to themselves; CMake's own unity build names absolute ones, which the compiler cache never finds
# again in a fresh clone at another path. Product code only batches with VELMORA_UNITY; in the
# fuzz build, by the flags its sources take there (velmora_fuzz_links_only).
function(velmora_unity_sources out stem size)
  set(sources "")
  set(batch "")
  set(index 0)
  foreach(s ${ARGN})
    if(s MATCHES "\\.cpp$")
      list(APPEND batch ${s})
      list(LENGTH batch count)
      if(size GREATER 0 AND count EQUAL size)
        velmora_unity_batch(sources ${stem}_${index} ${batch})
        math(EXPR index "${index} + 1")
        set(batch "")
      endif()
    else()
      list(APPEND sources ${s})
    endif()
  endforeach()
  if(size EQUAL 0)
    velmora_unity_batch(sources ${stem} ${batch})
  elseif(batch)
    velmora_unity_batch(sources ${stem}_${index} ${batch})
  endif()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# velmora_unity_batch(list name source ...): appends to list the file name.cpp that includes the
# sources, or the source itself when it is alone.
function(velmora_unity_batch list name)
  list(LENGTH ARGN count)
  if(count LESS 2)
    set(${list} ${${list}} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(content "")
  foreach(s ${ARGN})
    cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE abs)
    cmake_path(RELATIVE_PATH abs BASE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} OUTPUT_VARIABLE rel)
    string(APPEND content "#include \"${rel}\"\n")
  endforeach()
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  file(CONFIGURE OUTPUT ${file} CONTENT "${content}" @ONLY)
  set(${list} ${${list}} ${file} PARENT_SCOPE)
endfunction()

# velmora_unity_target(target batched): marks a target whose sources may compile in batches;
# batched tells whether velmora_unity_sources made them.
function(velmora_unity_target target batched)
  # The fuzz build compiles some sources with other flags than the rest: it batches those itself
  # (velmora_fuzz_links_only).
  set_target_properties(${target} PROPERTIES VELMORA_UNITY TRUE)
  if(batched)
    # As in the test programs' one source (velmora_test).
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# velmora_library(name [STATIC|SHARED] SOURCES ... LIBS ... [PRIVATE_LIBS ...] [PCH asio|beast|gst])
# LIBS are the libraries its public headers need (their headers and flags reach every user);
# PRIVATE_LIBS are linked but their headers stay inside it.
#
# UNITY: its sources compile together, VELMORA_UNITY_BATCH to a compile (velmora_unity_sources).
function(velmora_library name)
  cmake_parse_arguments(A "SHARED;INTERFACE;UNITY" "PCH" "SOURCES;LIBS;PRIVATE_LIBS;INCLUDES" ${ARGN})
  file(RELATIVE_PATH where ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT where MATCHES "(^|/)(tests|testing|fuzz|bench)(/|$)" AND NOT name MATCHES "(^|_)testing(_|$)")
    set_property(GLOBAL APPEND PROPERTY VELMORA_PRODUCT_TARGETS ${name})
  endif()
  if(A_INTERFACE)
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${A_LIBS})
    target_include_directories(${name} INTERFACE ${A_INCLUDES} ${CMAKE_CURRENT_SOURCE_DIR}/include)
    return()
  endif()
  set(sources ${A_SOURCES})
  set(unity FALSE)
  if(A_UNITY AND VELMORA_UNITY AND NOT VELMORA_FUZZ)
    set(unity TRUE)
    velmora_unity_sources(sources ${name}_unity ${VELMORA_UNITY_BATCH} ${A_SOURCES})
  endif()
  if(A_SHARED)
    add_library(${name} SHARED ${sources})
  else()
    add_library(${name} STATIC ${sources})
  endif()
  target_compile_options(${name} PRIVATE ${VELMORA_WARNINGS})
  if(A_UNITY)
    velmora_unity_target(${name} ${unity})
  endif()
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include ${A_INCLUDES})
  target_link_libraries(${name} PUBLIC ${A_LIBS} PRIVATE ${A_PRIVATE_LIBS})
  if(A_PCH)
    velmora_use_pch(${name} ${A_PCH})
  endif()
endfunction()

# What the tests that take longest hold of the machine: seconds on an idle machine times the cores
# they use. CTest starts the costliest first, so they overlap the many short ones and a test of
# several cores does not start last; a fresh build has no timing history of its own to order by.
set(VELMORA_TEST_COSTS
  velmora_road_lossy 270 velmora_client_toolbar_road 201 velmora_client_road 93 velmora_viewers_quick 86
  velmora_first_picture_road 40
  velmora_files_road 76 velmora_clipboard_road 76 velmora_input_helper_program_tests 70 velmora_newcomer_road 70
  velmora_newcomer_app_road 70
  velmora_gamestream_app_road 60 velmora_gamestream_native_size_road 60 velmora_remote_connecting_road 56 velmora_in_app_host_peer_road 54
  velmora_client_signed_in_road 54 velmora_glass_compare_quick 48 velmora_x11_injection_tests 46
  velmora_client_shell_road 42 velmora_hostile_host_road 40 velmora_viewer_session_road 34 velmora_in_app_host_road 31
  velmora_capture_helper_control_x11_tests 30 velmora_control_port_road 27 velmora_gamestream_host_road 27
  velmora_road 24 velmora_host_screen_road 24 velmora_upnp_tests 23 velmora_encoder_tests 22
  velmora_rtc_loopback_tests 19 velmora_host_worker_tests 17 velmora_gamestream_client_host_road 17
  native_ctypes_test 13 velmora_file_transfer_aiortc_tests 13 velmora_slow_injection_road 13 velmora_capture_compare_quick 11
  velmora_app_viewer_route_tests 10 velmora_app_viewer_relay_tests 10 velmora_client_relay_restart_road 10
  velmora_client_availability_road 8
  velmora_audio_capture_tests 16 velmora_capture_receiver_tests 12 velmora_file_server_tests 6
  velmora_streaming_clipboard_x11_tests 5 velmora_host_secure_update_tests 3 velmora_hostile_files_tests 1)

# What a test reserves of the machine while it runs (PROCESSORS), in slots of half a core:
# scripts/test runs CTest with two slots a core. A test holds what it was measured to use over its
# run (all its processes, on an idle machine), rounded up to a half core; two slots, a core, when
# it is not here. A whole core would leave half of one idle behind each of the many tests that
# mostly wait (on a display, a peer, the real time of a stream). Some hold more than they use:
#   the lossy road, a core more than its 1.5 and the 2.5 of its busiest seconds: a packet sent
#     again counts as lost when it comes back too late;
#   the files road (a 1 GiB download and pixel-read rows: a starved runner misses its clicks);
#   the rtc peer tests, the media and input channel tests, the app's file tests (the browser and
#     aiortc peers start slowly on a starved machine), the direct capture tests (measured rates)
#     and the glass comparison (Chromium and a host on each side, timed): two cores each.
set(VELMORA_TEST_SLOTS
  velmora_road_lossy 5 velmora_client_toolbar_road 6 velmora_client_road 6
  velmora_files_road 4 velmora_remote_connecting_road 4 velmora_encoder_tests 4
  velmora_file_transfer_aiortc_tests 4 velmora_rtc_chromium_tests 4 velmora_rtc_aiortc_tests 4
  velmora_streaming_media_tests 4 velmora_input_channels_e2e_tests 4 velmora_app_file_tests 4
  velmora_direct_capture_x11_tests 4 velmora_glass_compare_quick 4
  velmora_client_signed_in_road 3 velmora_gamestream_app_road 3 velmora_gamestream_native_size_road 3
  velmora_gamestream_media_probe 3 velmora_first_picture_road 3
  velmora_file_port_tests 3 velmora_newcomer_app_road 3 velmora_hostile_host_road 3
  velmora_input_helper_program_tests 1 velmora_x11_injection_tests 1 velmora_newcomer_road 1
  velmora_in_app_host_peer_road 1 velmora_viewer_session_road 1 velmora_in_app_host_road 1
  velmora_gamestream_host_road 1 velmora_gamestream_client_host_road 1 velmora_gamestream_fake_host_road 1
  velmora_capture_helper_control_x11_tests 1 velmora_capture_helper_e2e_tests 1 velmora_capture_helper_tests 1
  velmora_capture_receiver_tests 1 velmora_capture_compare_quick 1 velmora_rtc_loopback_tests 1
  velmora_audio_capture_tests 1 velmora_audio_pulse_tests 1 velmora_streaming_clipboard_x11_tests 1
  velmora_file_server_tests 1 velmora_gamestream_session_probe 1 velmora_gamestream_nvhttp_tests 1
  velmora_gamestream_port_mapping_tests 1 velmora_host_worker_tests 1 velmora_control_server_tests 1
  velmora_remote_media_tests 1 velmora_upnp_tests 1 velmora_app_gamestream_client_tests 1
  velmora_app_host_tests 1 velmora_app_remote_toolbar_tests 1)

# velmora_built_paths(target NAME value ...): paths of this checkout that the target's sources
# need (a program a test starts, a script it runs), as `extern const char NAME[]`, declared in
# "built_paths.h" and defined in one small generated source of the target's own. As compile
# definitions they would reach every source of the target, and a clone at another path would miss
# the compiler cache for all of them.
function(velmora_built_paths target)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_built_paths)
  get_target_property(made ${target} VELMORA_BUILT_PATHS)
  if(NOT made)
    # Written at generation, so the names of later calls for the same target are in them too.
    set_target_properties(${target} PROPERTIES VELMORA_BUILT_PATHS ON VELMORA_BUILT_PATH_DECLS ""
      VELMORA_BUILT_PATH_DEFS "")
    file(GENERATE OUTPUT ${dir}/built_paths.h CONTENT
      "// Made by the build: the paths ${target} was built with.\n#pragma once\n$<TARGET_PROPERTY:${target},VELMORA_BUILT_PATH_DECLS>")
    file(GENERATE OUTPUT ${dir}/${target}_built_paths.cpp CONTENT
      "#include \"built_paths.h\"\n$<GENEX_EVAL:$<TARGET_PROPERTY:${target},VELMORA_BUILT_PATH_DEFS>>")
    target_sources(${target} PRIVATE ${dir}/${target}_built_paths.cpp)
    # It holds this checkout's paths, so every clone compiles it: without the target's 200 MB
    # precompiled header that is a few milliseconds.
    set_source_files_properties(${dir}/${target}_built_paths.cpp PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    target_include_directories(${target} PRIVATE ${dir})
  endif()
  set(args ${ARGN})
  while(args)
    list(POP_FRONT args name value)
    set_property(TARGET ${target} APPEND_STRING PROPERTY VELMORA_BUILT_PATH_DECLS "extern const char ${name}[];\n")
    set_property(TARGET ${target} APPEND_STRING PROPERTY VELMORA_BUILT_PATH_DEFS
      "extern const char ${name}[] = \"${value}\";\n")
  endwhile()
endfunction()

# Gives a test its COST and its slots from the tables above.
function(velmora_test_load name)
  list(FIND VELMORA_TEST_COSTS ${name} at)
  if(at GREATER_EQUAL 0)
    math(EXPR at "${at} + 1")
    list(GET VELMORA_TEST_COSTS ${at} cost)
    set_tests_properties(${name} PROPERTIES COST ${cost})
  endif()
  set(slots 2)
  list(FIND VELMORA_TEST_SLOTS ${name} at)
  if(at GREATER_EQUAL 0)
    math(EXPR at "${at} + 1")
    list(GET VELMORA_TEST_SLOTS ${at} slots)
  endif()
  set_tests_properties(${name} PROPERTIES PROCESSORS ${slots})
endfunction()

# velmora_test(name SOURCES ... LIBS ... [PCH kind] [LABELS ...] [TIMEOUT s] [WRAP command ...])
# A GoogleTest executable registered as one CTest test, run through WRAP (the executable's path
# last) when given. Skipped in the fuzz build.
function(velmora_test name)
  cmake_parse_arguments(A "" "PCH;TIMEOUT" "SOURCES;LIBS;LABELS;ENV;WRAP" ${ARGN})
  if(VELMORA_FUZZ)
    return()
  endif()
  if(VELMORA_UNITY_TESTS)
    velmora_unity_sources(sources ${name}_sources 0 ${A_SOURCES})
    add_executable(${name} ${sources})
    # Each source is then an included file, so GCC takes a fixture in its anonymous namespace for a
    # header's and warns of every test based on it.
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  else()
    add_executable(${name} ${A_SOURCES})
  endif()
  target_compile_options(${name} PRIVATE ${VELMORA_WARNINGS} ${VELMORA_TEST_OPTIMISATION})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gmock GTest::gtest_main)
  if(A_PCH)
    set(kind ${A_PCH}_test)
  else()
    set(kind test)
  endif()
  velmora_test_pch_kind(${kind})
  velmora_use_pch(${name} ${kind})
  if(A_WRAP)
    add_test(NAME ${name} COMMAND ${A_WRAP} $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}"
    ENVIRONMENT "VELMORA_SOURCE_DIR=${PROJECT_SOURCE_DIR};VELMORA_BINARY_DIR=${PROJECT_BINARY_DIR};${A_ENV}")
  velmora_test_load(${name})
endfunction()

# velmora_fuzzer(name SOURCES ... LIBS ... [SECONDS n] [DICT file] [SEEDS folder])
# A libFuzzer target, built only in the fuzz build and run there for a bounded time (60 s by
# default), starting from the seed folder's files and guided by the dictionary when given.
add_custom_target(velmora_fuzzers)
function(velmora_fuzzer name)
  cmake_parse_arguments(A "WAITS" "SECONDS;DICT;SEEDS" "SOURCES;LIBS" ${ARGN})
  if(NOT VELMORA_FUZZ)
    return()
  endif()
  if(NOT A_SECONDS)
    set(A_SECONDS 60)
  endif()
  set(dict_arg "")
  if(A_DICT)
    set(dict_arg -dict=${CMAKE_CURRENT_SOURCE_DIR}/${A_DICT})
  endif()
  add_executable(${name} ${A_SOURCES})
  set_property(GLOBAL APPEND PROPERTY VELMORA_FUZZ_TARGETS ${name})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  add_dependencies(velmora_fuzzers ${name})
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus)
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
    $<TARGET_FILE:${name}> -max_total_time=${A_SECONDS} -rss_limit_mb=4096 -print_final_stats=1 ${dict_arg} ${corpus})
  file(MAKE_DIRECTORY ${corpus})
  if(A_SEEDS)
    file(GLOB seeds ${CMAKE_CURRENT_SOURCE_DIR}/${A_SEEDS}/*)
    if(seeds)
      file(COPY ${seeds} DESTINATION ${corpus})
    endif()
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT 600 LABELS fuzz)
  if(A_WAITS)
    # Its runs wait on another thread: scripts/fuzz-run gives it the tests' priority.
    set_property(TEST ${name} APPEND PROPERTY LABELS waits)
  endif()
endfunction()

# velmora_link_closure(out target ...): the targets, and every target they link, directly or
# through another, into out.
function(velmora_link_closure out)
  set(seen "")
  set(queue ${ARGN})
  while(queue)
    list(POP_FRONT queue t)
    if(NOT TARGET ${t} OR t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(type ${t} TYPE)
    set(links "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${t} LINK_LIBRARIES)
    endif()
    get_target_property(interface ${t} INTERFACE_LINK_LIBRARIES)
    foreach(l ${links} ${interface})
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" l "${l}")
      if(TARGET ${l})
        list(APPEND queue ${l})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# velmora_fuzz_links_only(target DRIVEN path ...): in the fuzz build, the target's C++ sources
# other than those named (paths from the top of the tree) are what the fuzz targets link but no
# input of theirs reaches. They compile without optimisation, which costs a sanitized compile two
# to three times as long, and without coverage, whose counters every run scans (at -O0 those made
# the in-app input fuzzer 40 % slower). Nor do they carry the sanitizers or debug information:
# the checks would be in code no input runs, and they cost a -O0 compile a third to a half of
# its time. The process keeps ASan's allocator and interceptors throughout. In a library marked
# UNITY both kinds compile in batches, each kind apart.
function(velmora_fuzz_links_only target)
  cmake_parse_arguments(A "" "" "DRIVEN" ${ARGN})
  if(NOT VELMORA_FUZZ OR NOT TARGET ${target})
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  get_target_property(unity ${target} VELMORA_UNITY)
  set(kept "")
  set(linked "")  # compiled as linked only
  set(batch_linked "")
  set(batch_driven "")
  foreach(s ${sources})
    if(s MATCHES "^\\$<")
      list(APPEND kept ${s})
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE abs)
    if(NOT abs MATCHES "\\.cpp$")
      list(APPEND kept ${abs})
      continue()
    endif()
    cmake_path(RELATIVE_PATH abs BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE rel)
    # Not the files the build generates in batches: a batch cannot wait for them.
    cmake_path(IS_PREFIX PROJECT_BINARY_DIR ${abs} generated)
    if(rel IN_LIST A_DRIVEN)
      set(kind driven)
    else()
      set(kind linked)
    endif()
    if(VELMORA_UNITY AND unity AND NOT generated)
      list(APPEND batch_${kind} ${abs})
    else()
      list(APPEND kept ${abs})
      if(kind STREQUAL "linked")
        list(APPEND linked ${abs})
      endif()
    endif()
  endforeach()
  if(batch_linked OR batch_driven)
    velmora_unity_sources(batch_linked ${target}_linked ${VELMORA_UNITY_BATCH} ${batch_linked})
    velmora_unity_sources(batch_driven ${target}_driven ${VELMORA_UNITY_BATCH} ${batch_driven})
    set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${batch_driven} ${batch_linked})
    list(APPEND linked ${batch_linked})
  endif()
  if(linked)
    set_property(SOURCE ${linked} TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS -O0 -g0 -fno-sanitize=all)
  endif()
endfunction()

# velmora_benchmark(name SOURCES ... LIBS ...)
function(velmora_benchmark name)
  cmake_parse_arguments(A "" "PCH" "SOURCES;LIBS" ${ARGN})
  if(VELMORA_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${VELMORA_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark benchmark::benchmark_main)
  if(A_PCH)
    velmora_use_pch(${name} ${A_PCH})
  endif()
endfunction()

# Adds every immediate child folder of the current source folder that has a CMakeLists.txt.
macro(velmora_add_children)
  file(GLOB _velmora_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _velmora_children)
  foreach(_child ${_velmora_children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_child}/CMakeLists.txt)
      add_subdirectory(${_child})
    endif()
  endforeach()
endmacro()
