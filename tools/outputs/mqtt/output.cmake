target_link_libraries(vedrano_tool PUBLIC PkgConfig::MOSQUITTO)
# The origin's support_url in the discovery configs: a packager's address
# for help; none when empty.
set(VEDRANO_SUPPORT_URL "" CACHE STRING "support_url of the MQTT discovery origin")
target_compile_definitions(vedrano_tool PRIVATE VEDRANO_SUPPORT_URL="${VEDRANO_SUPPORT_URL}")
