# Tests of the session part: the logic without widgets, and the page driven
# offscreen against the simulated gateway over UDP on 127.0.0.1 (not labelled
# threads: Qt's libraries are not built for ThreadSanitizer).
tally_test(tallydesk_session_blocks_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/SessionBlocksTest.cpp
  LINKS tallydesk_core)
tally_test(tallydesk_session_page_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/SessionPageTest.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/DeskTestMain.cpp
  LINKS tallydesk_core gatewaysim_core Qt6::Test)
