# The XML benchmark compares the engine's parser with pugixml.
find_package(pugixml CONFIG REQUIRED)
target_link_libraries(${name} PRIVATE pugixml::pugixml)
