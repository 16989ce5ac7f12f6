# One generated snapshot verified: tarn-snapshot-gen writes FAMILY at 1472
# tiles and TRANSFERS transfers per phase (two phases, seed 7) to OUT, then
# tarn-verify replays every scheduled phase, with the options in MODE (a
# semicolon-separated list, may be empty). The file is removed afterwards.
# Variables: GEN, VERIFY, FAMILY, TRANSFERS, OUT, MODE, EXTRA (generator options).
execute_process(
  COMMAND ${GEN} --family ${FAMILY} --tiles 1472 --transfers ${TRANSFERS} --phases 2 --seed 7 ${EXTRA} -o ${OUT}
  RESULT_VARIABLE generated)
if(NOT generated EQUAL 0)
  file(REMOVE ${OUT})
  message(FATAL_ERROR "tarn-snapshot-gen exited with ${generated}")
endif()
execute_process(COMMAND ${VERIFY} ${MODE} ${OUT} RESULT_VARIABLE verified)
file(REMOVE ${OUT})
if(NOT verified EQUAL 0)
  message(FATAL_ERROR "tarn-verify exited with ${verified}")
endif()
