# cmake -DGEN=<reljoin_gen> [-DRELJOIN=<reljoin>] -DOUT=<dir> -P smoke.cmake
#
# With RELJOIN: generates every workload at a tiny scale, runs reljoin on each
# relation file and requires its output to be byte-identical to <w>.expected,
# and its standard error to be empty but for w3's one warning of a product.
# Without RELJOIN: generates every workload twice and requires identical bytes.
cmake_minimum_required(VERSION 3.19)

set(workloads w1 w2 w3 w4 w5 w6_100k w6_1m w6_4m probe_4m)
set(scale 0.002)

if(NOT GEN OR NOT OUT)
  message(FATAL_ERROR "usage: cmake -DGEN=... [-DRELJOIN=...] -DOUT=... -P smoke.cmake")
endif()

file(REMOVE_RECURSE "${OUT}")
execute_process(COMMAND "${GEN}" all ${scale} "${OUT}/a" RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "reljoin_gen failed: ${rc}")
endif()

set(failed "")
if(RELJOIN)
  foreach(w IN LISTS workloads)
    execute_process(COMMAND "${RELJOIN}" "${OUT}/a/${w}.txt" "${OUT}/a/${w}.out"
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(SEND_ERROR "${w}: reljoin exited with ${rc}: ${err}")
      list(APPEND failed ${w})
      continue()
    endif()
    # Standard error: w3, a product meant as one, gives exactly one warning
    # that says so; every other workload, none.
    string(REGEX MATCHALL "\n" lines "${err}")
    list(LENGTH lines count)
    if(w STREQUAL "w3")
      if(NOT count EQUAL 1 OR NOT err MATCHES "warning: joining \"B\" pairs every row with every row")
        message(SEND_ERROR "${w}: expected one warning of a product on standard error, got: ${err}")
        list(APPEND failed ${w})
      endif()
    elseif(NOT err STREQUAL "")
      message(SEND_ERROR "${w}: expected nothing on standard error, got: ${err}")
      list(APPEND failed ${w})
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files
      "${OUT}/a/${w}.out" "${OUT}/a/${w}.expected" RESULT_VARIABLE same)
    if(same EQUAL 0)
      message(STATUS "${w}: output matches ${w}.expected")
    else()
      message(SEND_ERROR "${w}: ${OUT}/a/${w}.out differs from ${w}.expected")
      list(APPEND failed ${w})
    endif()
  endforeach()
else()
  execute_process(COMMAND "${GEN}" all ${scale} "${OUT}/b" RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "reljoin_gen failed: ${rc}")
  endif()
  foreach(w IN LISTS workloads)
    file(GLOB files RELATIVE "${OUT}/a" "${OUT}/a/${w}.*" "${OUT}/a/${w}_*.csv")
    if(NOT files)
      message(SEND_ERROR "${w}: no files written")
      list(APPEND failed ${w})
    endif()
    foreach(f IN LISTS files)
      execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${OUT}/a/${f}" "${OUT}/b/${f}"
        RESULT_VARIABLE same)
      if(NOT same EQUAL 0)
        message(SEND_ERROR "${f}: differs between two runs")
        list(APPEND failed ${w})
      endif()
    endforeach()
  endforeach()
endif()

if(failed)
  list(REMOVE_DUPLICATES failed)
  message(FATAL_ERROR "failed workloads: ${failed}")
endif()
