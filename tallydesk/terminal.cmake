# Sources of the terminal part: list(APPEND TALLYDESK_SOURCES ...)
list(APPEND TALLYDESK_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/src/TerminalCommon.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/TerminalWidgets.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/TermonitorDlg2.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/TermonitorSetIdBatDlg.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/CJFPtestDlg.cpp)
