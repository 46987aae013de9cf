find_package(ALSA REQUIRED)
target_link_libraries(${name} PUBLIC ALSA::ALSA)
