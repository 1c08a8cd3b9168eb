# Sources of the gateway part: list(APPEND TALLYDESK_SOURCES ...)
list(APPEND TALLYDESK_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/src/NetGageMagerDlg2.h
  ${CMAKE_CURRENT_SOURCE_DIR}/src/NetGageMagerDlg2.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/NetGateSetIp.h
  ${CMAKE_CURRENT_SOURCE_DIR}/src/NetGateSetIp.cpp
)
