# cmake -DGEN=<reljoin_gen> [-DRELJOIN=<reljoin>] -DOUT=<dir> -P smoke.cmake
#
# With RELJOIN: generates every workload at a tiny scale, runs reljoin on each
# relation file and requires its output to be byte-identical to <w>.expected,
# and its standard error to be empty but for w3's one warning of a product and
# the warnings of products that a later relation filters (the order group).
# Without RELJOIN: generates every workload twice and requires identical bytes.
cmake_minimum_required(VERSION 3.19)

set(workloads w1 w2 w3 w4 w5 w6_100k w6_1m w6_4m probe_4m)
set(scale 0.002)
# The order group at a scale of its own: large enough that a join list written
# in a bad order pairs thousands of rows, small enough to take milliseconds.
set(order_workloads enrol_bad enrol_good star_bad star_good path_bad path_good twice many cycle)
set(order_scale 0.02)

if(NOT GEN OR NOT OUT)
  message(FATAL_ERROR "usage: cmake -DGEN=... [-DRELJOIN=...] -DOUT=... -P smoke.cmake")
endif()

# Generates both groups into the folder $1.
function(generate dir)
  foreach(group IN ITEMS "all;${scale}" "order;${order_scale}")
    list(GET group 0 what)
    list(GET group 1 factor)
    execute_process(COMMAND "${GEN}" ${what} ${factor} "${dir}" RESULT_VARIABLE rc OUTPUT_QUIET)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "reljoin_gen ${what} failed: ${rc}")
    endif()
  endforeach()
endfunction()

file(REMOVE_RECURSE "${OUT}")
generate("${OUT}/a")
list(APPEND workloads ${order_workloads})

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
    # that says so; the order group at most warnings of products, since its
    # bad orders pair rows that a later relation filters; every other
    # workload, none.
    string(REGEX MATCHALL "\n" lines "${err}")
    list(LENGTH lines count)
    string(REGEX REPLACE "[^\n]*: warning: joining \"[^\"\n]*\" pairs every row with every row[^\n]*\n" "" unexplained "${err}")
    if(w IN_LIST order_workloads)
      if(NOT unexplained STREQUAL "")
        message(SEND_ERROR "${w}: expected no more than warnings of products on standard error, got: ${err}")
        list(APPEND failed ${w})
      endif()
    elseif(w STREQUAL "w3")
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
  generate("${OUT}/b")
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
