# OpenAL Soft, and ALSA only to quiet its error printer; FFmpeg decodes the
# sound tracks of videos.
find_package(OpenAL REQUIRED)
find_package(ALSA REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(PELM_SOUND_FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil)
target_link_libraries(${name} PUBLIC OpenAL::OpenAL ALSA::ALSA PkgConfig::PELM_SOUND_FFMPEG)
