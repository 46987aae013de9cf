# Video decoding and the test-video writer go through FFmpeg.
find_package(PkgConfig REQUIRED)
pkg_check_modules(PELM_FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libswscale libavutil)
target_link_libraries(${name} PUBLIC PkgConfig::PELM_FFMPEG)
