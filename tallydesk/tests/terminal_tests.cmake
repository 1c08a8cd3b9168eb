# Tests of the terminal part.
tally_test(tallydesk_terminal_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/TerminalPagesTest.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/DeskTestMain.cpp
  LINKS tallydesk_core gatewaysim_core Qt6::Test)
