# Turns the dashboard's page into a C++ header, so the command carries it
# and serves nothing from the file system.
file(READ "${INPUT}" page)
string(FIND "${page}" ")vedrano_page\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the raw string's closing delimiter")
endif()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from tools/outputs/web/index.html; do not edit.\n#pragma once\n"
  "inline constexpr char kWebPage[] = R\"vedrano_page(${page})vedrano_page\";\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
