target_link_libraries(vedrano_tool PUBLIC PkgConfig::MOSQUITTO)
