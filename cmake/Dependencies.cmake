find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets DBus Network Sql Concurrent Test)
find_package(QCoro6 REQUIRED COMPONENTS Core Network)
find_package(PkgConfig REQUIRED)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libswresample libavutil)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
# Echo cancellation and noise suppression of the microphone (Debian ships the 0.3 API).
pkg_check_modules(WEBRTC_APM REQUIRED IMPORTED_TARGET webrtc-audio-processing)
# No imported target: its pkg-config file names an include folder Debian does not ship.
pkg_check_modules(POCKETSPHINX REQUIRED pocketsphinx sphinxbase)

if(QL_BUILD_TESTS)
    find_package(GTest REQUIRED)
endif()
if(QL_BUILD_BENCHMARKS AND NOT QL_SANITIZERS)
    find_package(benchmark REQUIRED)
endif()

qcoro_enable_coroutines()
