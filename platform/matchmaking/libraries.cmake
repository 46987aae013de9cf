# libcurl (OpenSSL flavour) for the reminder pages over HTTPS.
find_package(CURL REQUIRED)
target_link_libraries(${name} PUBLIC CURL::libcurl)
