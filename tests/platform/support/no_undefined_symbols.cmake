# cmake -DNM=<nm> -DOBJECTS=<object files> -P no_undefined_symbols.cmake
# Fails when an object names a symbol it does not define (a call into a library).
if(NOT NM OR NOT OBJECTS)
  message(FATAL_ERROR "NM and OBJECTS must be given")
endif()
execute_process(COMMAND ${NM} -u ${OBJECTS} RESULT_VARIABLE failed OUTPUT_VARIABLE undefined
                ERROR_VARIABLE errors)
if(failed)
  message(FATAL_ERROR "${NM} -u failed: ${errors}")
endif()
string(STRIP "${undefined}" undefined)
if(undefined)
  message(FATAL_ERROR "undefined symbols in ${OBJECTS}:\n${undefined}")
endif()
message(STATUS "no undefined symbols in ${OBJECTS}")
