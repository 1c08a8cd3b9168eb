# Sources of the session part: the session page, its parameter pages, the
# answer chart and the logic without widgets (blocks, texts, statistics).
list(APPEND TALLYDESK_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/src/SesstionDlg2.h
  ${CMAKE_CURRENT_SOURCE_DIR}/src/SesstionDlg2.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/SessionPages.h
  ${CMAKE_CURRENT_SOURCE_DIR}/src/SessionPages.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/SessionBlocks.h
  ${CMAKE_CURRENT_SOURCE_DIR}/src/SessionBlocks.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/AnswerChart.h
  ${CMAKE_CURRENT_SOURCE_DIR}/src/AnswerChart.cpp
)
