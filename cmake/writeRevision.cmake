# Writes the engine's build revision into OUT at build time; the file is
# touched only when the revision changed, so a commit recompiles one file.
execute_process(COMMAND git rev-parse HEAD
  WORKING_DIRECTORY "${SRC}"
  OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT rev MATCHES "^[0-9a-f]+$")
  set(rev "0000000000000000000000000000000000000000")
endif()
file(WRITE "${OUT}.tmp"
  "#include \"engine/client/engineRevision.h\"\n\nnamespace hxproxy {\n\nconst char* engineRevision() { return \"${rev}\"; }\n\n}  // namespace hxproxy\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUT}.tmp" "${OUT}")
file(REMOVE "${OUT}.tmp")
