# The dashboard page is embedded in the command; the server is cpp-httplib.
set(VEDRANO_WEB_PAGE ${CMAKE_CURRENT_BINARY_DIR}/generated/web_page.hpp)
add_custom_command(OUTPUT ${VEDRANO_WEB_PAGE}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${dir}/index.html
          -DOUTPUT=${VEDRANO_WEB_PAGE} -P ${dir}/embed.cmake
  DEPENDS ${dir}/index.html ${dir}/embed.cmake
  COMMENT "Embedding the dashboard page")
target_sources(vedrano_tool PRIVATE ${VEDRANO_WEB_PAGE})
target_include_directories(vedrano_tool PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
target_link_libraries(vedrano_tool PUBLIC PkgConfig::HTTPLIB)
