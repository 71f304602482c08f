# Fails when the program names any part of the test seam: the fault counter,
# the injected failures or the key hash's test mask. PROGRAM: its path.
find_program(NM nm REQUIRED)
execute_process(COMMAND ${NM} -C ${PROGRAM} OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm -C ${PROGRAM} failed: ${status}")
endif()
# A list that lacks the program's own functions says nothing about the seam.
if(NOT symbols MATCHES "Fileba")
  message(FATAL_ERROR "nm -C ${PROGRAM} lists no Fileba: no symbols to look at")
endif()
foreach(name FaultDue CallCount InjectFault InjectFaultAt InjectRefusal InjectedError NothingDone g_maskForTesting)
  string(REGEX MATCH "[^\n]*${name}[^\n]*" line "${symbols}")
  if(line)
    message(FATAL_ERROR "the program holds the test seam: ${line}")
  endif()
endforeach()
