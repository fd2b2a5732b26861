# Run at every build: writes OUTPUT with the source revision, and touches it
# only when the revision changed, so that a build after a commit names the
# new revision and an unchanged tree recompiles nothing.
# Inputs: SOURCE_DIR, OUTPUT, and REVISION (given for a build outside git).
if(NOT REVISION)
  execute_process(COMMAND git describe --always --dirty --abbrev=12
                  WORKING_DIRECTORY ${SOURCE_DIR}
                  OUTPUT_VARIABLE REVISION OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE git_result ERROR_QUIET)
  if(NOT git_result EQUAL 0 OR NOT REVISION)
    set(REVISION "unknown")
  endif()
endif()
set(content "// Generated at build time; do not edit.\n#define KYT_REVISION \"${REVISION}\"\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUTPUT} "${content}")
endif()
