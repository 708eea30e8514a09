# Remakes the import library of a 32-bit DLL linked with --kill-at. The DLL exports its __stdcall
# functions by plain name, but callers compiled with their declarations refer to name@bytes; the
# linker's import library has lost that suffix. dlltool -k keeps it in the import symbols and
# imports by the plain name.
#   cmake -DDLLTOOL=<dlltool> -DDEF=<the link's --output-def> -DDLL=<file name> -DOUT=<lib> -P ...
file(STRINGS "${DEF}" lines)
set(body "")
foreach(line IN LISTS lines)
  # "    name = name@8 @3" or "    name @3"
  if(line MATCHES "^[ \t]+([A-Za-z_][A-Za-z0-9_]*)( = ([A-Za-z_][A-Za-z0-9_@]*))?")
    if(CMAKE_MATCH_3)
      string(APPEND body "  ${CMAKE_MATCH_3}\n")
    else()
      string(APPEND body "  ${CMAKE_MATCH_1}\n")
    endif()
  endif()
endforeach()
file(WRITE "${DEF}.decorated" "LIBRARY ${DLL}\nEXPORTS\n${body}")
execute_process(COMMAND "${DLLTOOL}" -k -d "${DEF}.decorated" -D "${DLL}" -l "${OUT}"
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "dlltool failed on ${DEF}.decorated")
endif()
