# The test executables and the registration of every test with CTest.
# Included from the top-level CMakeLists.txt once GoogleTest is found.
#
# Independent checks (programs that are not ours and hold the program against
# what they see: Go's sumdb verifier, zbarimg, ImageMagick, Chromium, the MCP
# SDK client, lintian, man) are always registered. A test whose tool is
# missing reports CTest's skip status with the reason in its output, unless
# TALVENMAR_ALL_CHECKS=1 is set (scripts/run-tests and CI set it): then it
# fails and names the command that installs the tool.

include(GoogleTest)

# The picture tools; ImageMagick's own convert, never another program of that
# name earlier on the PATH. A tool installed after configuring is found at the
# next configure.
find_program(TALVENMAR_CONVERT_PROGRAM convert PATHS /usr/bin NO_DEFAULT_PATH)
find_program(TALVENMAR_ZBARIMG_PROGRAM zbarimg)
find_program(TALVENMAR_CHROMIUM_PROGRAM NAMES chromium chromium-browser)
foreach(tool CONVERT ZBARIMG CHROMIUM)
  if(TALVENMAR_${tool}_PROGRAM)
    set(TALVENMAR_${tool}_PATH ${TALVENMAR_${tool}_PROGRAM})
  else()
    set(TALVENMAR_${tool}_PATH "")
  endif()
endforeach()

# The independent verifier of the transparency log's evidence: a Go program
# on Go's golang.org/x/mod/sumdb/{note,tlog} from Debian's packages, built
# offline (GOPATH mode, no module proxy, caches in the build tree).
find_program(GO_EXECUTABLE go)
set(TALVENMAR_GOCODE /usr/share/gocode CACHE PATH "GOPATH root holding golang.org/x/mod")
set(TLOG_VERIFIER "")
set(TALVENMAR_GO_BUILD "")
if(GO_EXECUTABLE AND EXISTS ${TALVENMAR_GOCODE}/src/golang.org/x/mod/sumdb/tlog/tlog.go)
  set(TLOG_VERIFIER ${CMAKE_CURRENT_BINARY_DIR}/tlog_verifier)
  set(go_env GO111MODULE=off GOENV=off GOFLAGS= GOPROXY=off GOTOOLCHAIN=local GOTELEMETRY=off
             CGO_ENABLED=0 GOPATH=${TALVENMAR_GOCODE}:${CMAKE_CURRENT_BINARY_DIR}/gopath
             GOCACHE=${CMAKE_CURRENT_BINARY_DIR}/gocache)
  add_custom_command(OUTPUT ${TLOG_VERIFIER}
    COMMAND ${CMAKE_COMMAND} -E env ${go_env} ${GO_EXECUTABLE} build -o ${TLOG_VERIFIER} .
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/tests/tlog_verifier
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/tlog_verifier/main.go
    COMMENT "Building the Go verifier of the transparency log")
  add_custom_target(tlog_verifier ALL DEPENDS ${TLOG_VERIFIER})
  # The auditor's program in README.md is built by a test, offline as above.
  list(JOIN go_env " " go_env_text)
  set(TALVENMAR_GO_BUILD "${CMAKE_COMMAND} -E env ${go_env_text} ${GO_EXECUTABLE} build")
else()
  message(STATUS "The Go verifier of the transparency log is not built (its tests are skipped): "
                 "needs golang-go and golang-golang-x-mod-dev")
endif()

# One test executable: GoogleTest, the program (which the tests run) and the
# places of everything outside the executable that the tests use.
function(talvenmar_test_executable name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE talvenmar_app GTest::gtest GTest::gtest_main)
  set(helper "")
  if(TARGET talvenmar-archive-optical)
    set(helper "$<TARGET_FILE:talvenmar-archive-optical>")
  endif()
  target_compile_definitions(${name} PRIVATE
    TALVENMAR_BINARY="$<TARGET_FILE:talvenmar-archive>"
    TALVENMAR_OPTICAL_HELPER="${helper}"
    TALVENMAR_VECTORS_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/vectors"
    TALVENMAR_README="${CMAKE_CURRENT_SOURCE_DIR}/README.md"
    TALVENMAR_CONVERT="${TALVENMAR_CONVERT_PATH}"
    TALVENMAR_ZBARIMG="${TALVENMAR_ZBARIMG_PATH}"
    TALVENMAR_CHROMIUM="${TALVENMAR_CHROMIUM_PATH}"
    TALVENMAR_TLOG_VERIFIER="${TLOG_VERIFIER}"
    TALVENMAR_GO_BUILD="${TALVENMAR_GO_BUILD}")
  # Peaks of memory measured on the program mean nothing when its sanitizers
  # add their shadow memory to them.
  if(TALVENMAR_SANITIZE)
    target_compile_definitions(${name} PRIVATE TALVENMAR_SANITIZED)
  endif()
  add_dependencies(${name} talvenmar-archive)
  if(TARGET tlog_verifier)
    add_dependencies(${name} tlog_verifier)
  endif()
endfunction()

# Tests that measure peak memory, or whose kills and waits fall at moments of
# the program's run, share the machine with no other test: a busy machine
# moves those moments and swells what they measure. They run one at a time,
# after the others.
set(TALVENMAR_SERIAL_TESTS
    MemoryBounds.*
    AgentBridgeEndToEnd.LineLongerThanTheLimitIsDroppedWithoutBeingKept
    ArchiveDir.KilledServersLoseNoAcknowledgedRecord
    EvidenceEndToEnd.IdleServerPublishesAndProves
    EvidenceEndToEnd.Killed*)

# A test run through tests/independent_check.sh: skipped with its reason (or
# failed under TALVENMAR_ALL_CHECKS=1) when a tool or file it needs is missing.
#   talvenmar_independent_check(NAME name WHAT text INSTALL command
#                               NEEDS path... COMMAND command...)
function(talvenmar_independent_check)
  cmake_parse_arguments(check "" "NAME;WHAT;INSTALL" "NEEDS;COMMAND" ${ARGN})
  add_test(NAME ${check_NAME}
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/independent_check.sh "${check_WHAT}"
            "${check_INSTALL}" ${check_NEEDS} -- ${check_COMMAND})
  set_tests_properties(${check_NAME} PROPERTIES SKIP_RETURN_CODE 77)
endfunction()

function(talvenmar_register_tests)
  list(JOIN TALVENMAR_SERIAL_TESTS ":" serial)
  set(executables talvenmar_tests)
  if(TARGET talvenmar_picture_tests)
    list(APPEND executables talvenmar_picture_tests)
  endif()
  foreach(executable ${executables})
    gtest_discover_tests(${executable} DISCOVERY_TIMEOUT 60 TEST_FILTER "-${serial}")
    gtest_discover_tests(${executable} DISCOVERY_TIMEOUT 60 TEST_FILTER "${serial}"
                         PROPERTIES RUN_SERIAL ON)
  endforeach()
  if(NOT TARGET talvenmar_picture_tests)
    add_test(NAME picture_tests COMMAND ${CMAKE_COMMAND} -E echo
             "SKIPPED: the picture tests need the optical helper, which this build leaves out "
             "(TALVENMAR_OPTICAL=OFF)")
    set_tests_properties(picture_tests PROPERTIES SKIP_REGULAR_EXPRESSION "^SKIPPED: ")
  endif()

  # The folders of src/ include only from the layers below them, without cycles.
  talvenmar_independent_check(NAME include_layers WHAT "python3" INSTALL "apt-get install python3"
    NEEDS python3
    COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/scripts/check-layers
            ${CMAKE_CURRENT_SOURCE_DIR}/src)

  # The manual page renders without a warning and covers the program's
  # commands and options and README's settings and exit statuses.
  talvenmar_independent_check(NAME man_page WHAT "python3 and man"
    INSTALL "apt-get install python3 man-db"
    NEEDS python3 man
    COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/tests/man_page_test.py
            $<TARGET_FILE:talvenmar-archive> ${CMAKE_CURRENT_SOURCE_DIR}/docs/talvenmar-archive.1
            ${CMAKE_CURRENT_SOURCE_DIR}/README.md)

  # The bridge driven by the official MCP client library, which
  # scripts/run-tests installs into tests/mcp_sdk/node_modules (npm ci).
  talvenmar_independent_check(NAME mcp_sdk_client
    WHAT "Node.js and the MCP SDK client in tests/mcp_sdk/node_modules"
    INSTALL "apt-get install nodejs npm && npm ci --prefix tests/mcp_sdk"
    NEEDS node ${CMAKE_CURRENT_SOURCE_DIR}/tests/mcp_sdk/node_modules/@modelcontextprotocol/sdk
    COMMAND node ${CMAKE_CURRENT_SOURCE_DIR}/tests/mcp_sdk/client_test.mjs
            $<TARGET_FILE:talvenmar-archive> ${PROJECT_VERSION})
  set_tests_properties(mcp_sdk_client PROPERTIES TIMEOUT 120)
endfunction()
