# Generates a C++ file that compiles every asset under src/assets into the program (with the
# assembler's .incbin, so large texts cost no compile time) and a table to find them by name.
# Inputs: ASSET_ROOT, OUTPUT.
file(GLOB_RECURSE assets RELATIVE ${ASSET_ROOT} ${ASSET_ROOT}/*)
list(FILTER assets EXCLUDE REGEX "\\.(cpp|hpp)$")
list(SORT assets)
set(body "// Generated from src/assets; do not edit.\n#include \"assets/assets.hpp\"\n\n")
set(table "")
set(i 0)
foreach(rel ${assets})
  set(sym "velmor_asset_${i}")
  string(APPEND body "__asm__(\".section .rodata\\n.balign 16\\n.global ${sym}\\n${sym}:\\n.incbin \\\"${ASSET_ROOT}/${rel}\\\"\\n.global ${sym}_end\\n${sym}_end:\\n.byte 0\\n.previous\");\n")
  string(APPEND body "extern \"C\" const char ${sym}[];\nextern \"C\" const char ${sym}_end[];\n")
  string(APPEND table "    {\"${rel}\", ${sym}, ${sym}_end},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND body "\nnamespace velmor::assets::detail {\nconst Entry ENTRIES[] = {\n${table}    {nullptr, nullptr, nullptr}};\n}\n")
file(WRITE ${OUTPUT}.tmp "${body}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
