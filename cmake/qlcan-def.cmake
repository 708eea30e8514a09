# Writes qlcan.def: the names of src/qlcan.exports, each as the compiled objects define it. On
# 32-bit Windows a __stdcall function's symbol carries its argument size (qlCAN_Init@8); the .def
# names the symbols that way and the link (--kill-at) exports them without the suffix. A listed
# name that no object defines stops the build.
#   cmake -DNM=<nm> -DEXPORTS=<list> -DOBJECTS=<obj|obj|...> -DOUT=<def> -P qlcan-def.cmake
string(REPLACE "|" ";" objects "${OBJECTS}")
execute_process(COMMAND "${NM}" -g --defined-only ${objects} OUTPUT_VARIABLE table
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NM} failed on the library's objects")
endif()
file(STRINGS "${EXPORTS}" names)
set(body "")
foreach(name IN LISTS names)
  string(REGEX MATCH " T _?(${name}(@[0-9]+)?)\n" found "${table}")
  if(NOT found)
    message(FATAL_ERROR "no object defines the export ${name}")
  endif()
  string(APPEND body "  ${CMAKE_MATCH_1}\n")
endforeach()
file(WRITE "${OUT}.tmp" "LIBRARY qlcan.dll\nEXPORTS\n${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
