# Sources of the shell part: the engine bridge, the main window with its
# connection panel, sheet and log view, and the program's start-up.
list(APPEND TALLYDESK_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/src/EngineBridge.h
  ${CMAKE_CURRENT_SOURCE_DIR}/src/EngineBridge.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/DeskContext.h
  ${CMAKE_CURRENT_SOURCE_DIR}/src/AppShell.h
  ${CMAKE_CURRENT_SOURCE_DIR}/src/AppShell.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/CTabCtrlSheet.h
  ${CMAKE_CURRENT_SOURCE_DIR}/src/CTabCtrlSheet.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/LogView.h
  ${CMAKE_CURRENT_SOURCE_DIR}/src/LogView.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/MainDlg2.h
  ${CMAKE_CURRENT_SOURCE_DIR}/src/MainDlg2.cpp
)
