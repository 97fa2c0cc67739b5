# The one-line build description printed by --build-version.
string(TIMESTAMP TQ_BUILD_TIME "%Y-%m-%d %H:%M:%S" UTC)
execute_process(COMMAND git rev-parse --short=12 HEAD
                WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                OUTPUT_VARIABLE TQ_SOURCE_REVISION
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT TQ_SOURCE_REVISION)
  set(TQ_SOURCE_REVISION "unknown")
endif()
set(TQ_BUILD_VERSION
    "# Built ${TQ_BUILD_TIME} UTC with ${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION} for ${CMAKE_SYSTEM_NAME}/${CMAKE_SYSTEM_PROCESSOR} from revision ${TQ_SOURCE_REVISION}")
set(TQ_VERSION "${PROJECT_VERSION}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/build_info.h.in ${PROJECT_BINARY_DIR}/generated/build_info.h @ONLY)
