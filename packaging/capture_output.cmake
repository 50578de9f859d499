# Runs PROGRAM with ARGS (a ;-list) and writes its standard output to OUTPUT;
# fails the build when the program fails. cmake -P, so the build needs no shell.
execute_process(COMMAND ${PROGRAM} ${ARGS} OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "${PROGRAM} ${ARGS} failed: ${status}")
endif()
