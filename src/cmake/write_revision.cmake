# Writes the source revision into a small C++ file, touching it only when the revision
# changed, so that a moved HEAD rebuilds one file and an unchanged one rebuilds nothing.
# Inputs: SOURCE_DIR, OUTPUT. Outside a git checkout the revision is 40 zeros.
set(revision "0000000000000000000000000000000000000000")
find_program(GIT_EXECUTABLE git)
if(GIT_EXECUTABLE)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --verify -q HEAD
                  OUTPUT_VARIABLE out RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0 AND out MATCHES "^[0-9a-f]+$")
    string(LENGTH "${out}" len)
    if(len EQUAL 40)
      set(revision "${out}")
    endif()
  endif()
endif()
set(text "// Generated at build time: the git revision of the source tree.\n#include \"orvale_app/version.h\"\n\nnamespace orvale {\nconst char* const kSourceRevision = \"${revision}\";\n}\n")
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
