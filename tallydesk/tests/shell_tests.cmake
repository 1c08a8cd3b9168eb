# Tests of the shell part: the engine bridge, the main window and connection,
# and the pictures of the pages. GoogleTest inside a QApplication on the
# offscreen platform (DeskTestMain.cpp); not labelled `threads` (Qt's own
# libraries are not built for ThreadSanitizer).
tally_test(tallydesk_bridge_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/EngineBridgeTest.cpp
           ${CMAKE_CURRENT_SOURCE_DIR}/DeskTestMain.cpp LINKS tallydesk_core gatewaysim_core Qt6::Test)
tally_test(tallydesk_shell_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/MainWindowTest.cpp
           ${CMAKE_CURRENT_SOURCE_DIR}/DeskTestMain.cpp LINKS tallydesk_core gatewaysim_core Qt6::Test)
tally_test(tallydesk_picture_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/PicturesTest.cpp
           ${CMAKE_CURRENT_SOURCE_DIR}/DeskTestMain.cpp LINKS tallydesk_core gatewaysim_core Qt6::Test)
tally_test(tallydesk_startup_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/StartUpTest.cpp LINKS tallydesk_core)
