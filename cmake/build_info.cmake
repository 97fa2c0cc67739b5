# The one-line build description printed by --build-version. It is stamped
# from the commit (or SOURCE_DATE_EPOCH), not from the moment of configuring,
# so that configuring again without a change rebuilds nothing.
execute_process(COMMAND git rev-parse --short=12 HEAD
                WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                OUTPUT_VARIABLE TQ_SOURCE_REVISION
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT TQ_SOURCE_REVISION)
  set(TQ_SOURCE_REVISION "unknown")
endif()
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git log -1 --format=%ct
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE TQ_COMMIT_EPOCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(TQ_COMMIT_EPOCH)
    set(ENV{SOURCE_DATE_EPOCH} "${TQ_COMMIT_EPOCH}")
  endif()
endif()
# string(TIMESTAMP) uses SOURCE_DATE_EPOCH when it is set.
string(TIMESTAMP TQ_BUILD_TIME "%Y-%m-%d %H:%M:%S" UTC)
set(TQ_BUILD_VERSION
    "# Built ${TQ_BUILD_TIME} UTC with ${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION} for ${CMAKE_SYSTEM_NAME}/${CMAKE_SYSTEM_PROCESSOR} from revision ${TQ_SOURCE_REVISION}")
set(TQ_VERSION "${PROJECT_VERSION}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/build_info.h.in ${PROJECT_BINARY_DIR}/generated/build_info.h @ONLY)
