# Tests of the gateway part.
tally_test(tallydesk_gateway_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/GatewayPageTest.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/DeskTestMain.cpp
  LINKS tallydesk_core gatewaysim_core Qt6::Test)
