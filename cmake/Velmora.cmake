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
  # Everything the fuzz targets link compiles at -O1, as is usual with libFuzzer: the checks and
  # the coverage counters stay where the code is, and a sanitized compile takes less time.
  add_compile_options(-O1)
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

# velmora_unity_sources(out stem source ...): with VELMORA_UNITY, the sources with their .cpp
# files replaced by files of VELMORA_UNITY_BATCH includes each (stem_unity_<n>.cpp); without it,
# the sources as they are. A batch parses the headers and generates the templates its sources
# share once, which pays in a build from nothing (docs/build.md). The files include by paths
# relative to themselves: CMake's own unity build names absolute ones, which the compiler cache
# never finds again in a clone at another path.
function(velmora_unity_sources out stem)
  if(NOT VELMORA_UNITY)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(sources "")
  set(cpp "")
  foreach(s ${ARGN})
    if(s MATCHES "\\.cpp$")
      list(APPEND cpp ${s})
    else()
      list(APPEND sources ${s})
    endif()
  endforeach()
  list(LENGTH cpp count)
  set(first 0)
  while(first LESS count)
    list(SUBLIST cpp ${first} ${VELMORA_UNITY_BATCH} batch)
    set(file ${CMAKE_CURRENT_BINARY_DIR}/${stem}_unity_${first}.cpp)
    math(EXPR first "${first} + ${VELMORA_UNITY_BATCH}")
    list(LENGTH batch size)
    if(size EQUAL 1)
      list(APPEND sources ${batch})
      continue()
    endif()
    set(content "")
    foreach(s ${batch})
      cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE abs)
      cmake_path(RELATIVE_PATH abs BASE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} OUTPUT_VARIABLE rel)
      string(APPEND content "#include \"${rel}\"\n")
    endforeach()
    file(CONFIGURE OUTPUT ${file} CONTENT "${content}" @ONLY)
    # GCC takes a type in an included source's anonymous namespace for a header's, and warns of
    # every use of it in the batch.
    set_source_files_properties(${file} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
    list(APPEND sources ${file})
  endwhile()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# velmora_library(name [SHARED|INTERFACE] [UNITY] SOURCES ... LIBS ... [PRIVATE_LIBS ...]
#                 [PCH asio|beast|gst|qt] [INCLUDES ...])
# LIBS are the libraries its public headers need (their headers and flags reach every user);
# PRIVATE_LIBS are linked but their headers stay inside it. UNITY: its sources may compile in
# batches (velmora_unity_sources); left off where sources clash in one file (X11's macros, names
# of their own in two sources).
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
  if(A_UNITY)
    velmora_unity_sources(sources ${name} ${A_SOURCES})
  endif()
  if(A_SHARED)
    add_library(${name} SHARED ${sources})
  else()
    add_library(${name} STATIC ${sources})
  endif()
  target_compile_options(${name} PRIVATE ${VELMORA_WARNINGS})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include ${A_INCLUDES})
  target_link_libraries(${name} PUBLIC ${A_LIBS} PRIVATE ${A_PRIVATE_LIBS})
  if(A_PCH)
    velmora_use_pch(${name} ${A_PCH})
  endif()
endfunction()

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

# velmora_add_test(name KIND kind COMMAND command ... [COST n] [PROCESSORS n] [TIMEOUT s]
#                  [LABELS label ...] [ENV name=value ...] [SKIP_RETURN_CODE n] [WORKING_DIRECTORY dir])
# Every test is registered here, with the one kind label that says what it needs most:
#   unit  nothing outside its own process but files and loopback sockets; seconds
#   x11   an X server of its own (and often a sound server and helper programs)
#   net   servers or peers in other processes, or over real sockets in real time: the relay,
#         aiortc, Chromium, PulseAudio, gnome-keyring, two libnice peers
#   root  otherwise a unit test, with cases that need root (they skip with "needs root: ...")
#   road  the built programs end to end (tests/e2e, the benchmarks' quick forms)
# A test of the kinds x11, net and road runs in a PID namespace of its own (tests/e2e/own_pids.py).
#   fuzz  a fuzz target, in the fuzz build
# PROCESSORS is what it holds of the machine while it runs, in slots of half a core (scripts/test
# gives CTest two a core): two by default; one for a test that mostly waits, more for one whose
# peers are busy or whose timing suffers on a starved machine. COST is its seconds on an idle
# machine times the cores it uses, for the long ones: CTest starts the costliest first, so they
# overlap the many short ones in a build that has no timing history yet.
set(VELMORA_TEST_KINDS unit x11 net root road fuzz)
function(velmora_add_test name)
  cmake_parse_arguments(A "" "KIND;COST;PROCESSORS;TIMEOUT;SKIP_RETURN_CODE;WORKING_DIRECTORY"
    "COMMAND;LABELS;ENV" ${ARGN})
  if(NOT A_KIND IN_LIST VELMORA_TEST_KINDS)
    message(FATAL_ERROR "test ${name}: KIND is one of ${VELMORA_TEST_KINDS}, not '${A_KIND}'")
  endif()
  if(A_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "test ${name}: unknown arguments ${A_UNPARSED_ARGUMENTS}")
  endif()
  if(A_KIND MATCHES "^(road|net|x11)$")
    # In a PID namespace of its own: nothing a test that starts programs started outlives it,
    # however it ends (a failed assertion that aborts it included).
    list(PREPEND A_COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tests/e2e/own_pids.py)
  endif()
  if(A_WORKING_DIRECTORY)
    add_test(NAME ${name} COMMAND ${A_COMMAND} WORKING_DIRECTORY ${A_WORKING_DIRECTORY})
  else()
    add_test(NAME ${name} COMMAND ${A_COMMAND})
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  if(NOT A_PROCESSORS)
    set(A_PROCESSORS 2)
  endif()
  set(labels ${A_KIND} ${A_LABELS})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT} PROCESSORS ${A_PROCESSORS} LABELS "${labels}"
    ENVIRONMENT "VELMORA_SOURCE_DIR=${PROJECT_SOURCE_DIR};VELMORA_BINARY_DIR=${PROJECT_BINARY_DIR};${A_ENV}")
  if(A_COST)
    set_tests_properties(${name} PROPERTIES COST ${A_COST})
  endif()
  if(A_SKIP_RETURN_CODE)
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE ${A_SKIP_RETURN_CODE})
  endif()
endfunction()

# velmora_test(name SOURCES ... LIBS ... [PCH kind] [KIND kind] [COST n] [PROCESSORS n] [LABELS ...]
#              [TIMEOUT s] [ENV ...] [WRAP command ...])
# A GoogleTest executable registered as one test (velmora_add_test; KIND unit unless given), run
# through WRAP (the executable's path last) when given. Skipped in the fuzz build.
function(velmora_test name)
  cmake_parse_arguments(A "" "PCH;KIND;COST;PROCESSORS;TIMEOUT" "SOURCES;LIBS;LABELS;ENV;WRAP" ${ARGN})
  if(VELMORA_FUZZ)
    return()
  endif()
  velmora_unity_sources(sources ${name} ${A_SOURCES})
  add_executable(${name} ${sources})
  target_compile_options(${name} PRIVATE ${VELMORA_WARNINGS} ${VELMORA_TEST_OPTIMISATION})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gmock GTest::gtest_main)
  if(A_PCH)
    set(kind ${A_PCH}_test)
  else()
    set(kind test)
  endif()
  velmora_test_pch_kind(${kind})
  velmora_use_pch(${name} ${kind})
  if(NOT A_KIND)
    set(A_KIND unit)
  endif()
  velmora_add_test(${name} KIND ${A_KIND} COMMAND ${A_WRAP} $<TARGET_FILE:${name}>
    COST "${A_COST}" PROCESSORS "${A_PROCESSORS}" TIMEOUT "${A_TIMEOUT}" LABELS ${A_LABELS} ENV ${A_ENV})
endfunction()

# velmora_fuzzer(name SOURCES ... LIBS ... [SECONDS n] [PROCESSORS n] [DICT file] [SEEDS folder])
# A libFuzzer target, built only in the fuzz build and run there as a test (kind fuzz) for a
# bounded time (60 s by default), starting from the seed folder's files and guided by the
# dictionary when given. It holds half a core (PROCESSORS 1) unless it says otherwise: with two
# slots a core the targets run side by side, each for its bounded time, as many at once as the
# machine has slots.
add_custom_target(velmora_fuzzers)
function(velmora_fuzzer name)
  cmake_parse_arguments(A "" "SECONDS;PROCESSORS;DICT;SEEDS" "SOURCES;LIBS" ${ARGN})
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
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  add_dependencies(velmora_fuzzers ${name})
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus)
  file(MAKE_DIRECTORY ${corpus})
  if(A_SEEDS)
    file(GLOB seeds ${CMAKE_CURRENT_SOURCE_DIR}/${A_SEEDS}/*)
    if(seeds)
      file(COPY ${seeds} DESTINATION ${corpus})
    endif()
  endif()
  if(NOT A_PROCESSORS)
    set(A_PROCESSORS 1)
  endif()
  velmora_add_test(${name} KIND fuzz TIMEOUT 600 PROCESSORS ${A_PROCESSORS} ENV ASAN_OPTIONS=detect_leaks=1
    COMMAND $<TARGET_FILE:${name}> -max_total_time=${A_SECONDS} -rss_limit_mb=4096 -print_final_stats=1
      ${dict_arg} ${corpus})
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
