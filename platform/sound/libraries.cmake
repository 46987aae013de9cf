# OpenAL Soft, and ALSA only to quiet its error printer.
find_package(OpenAL REQUIRED)
find_package(ALSA REQUIRED)
target_link_libraries(${name} PUBLIC OpenAL::OpenAL ALSA::ALSA)
