# The FTP client: CFTPClient and its reply reader in an object library of
# their own, so that the tests and the fuzz target reach them without their
# being exported; the exports (Lumo_DownFileft, Lumo_DownFileftEx) are
# lumolink's.
add_library(lumolink_ftp OBJECT
  ${CMAKE_CURRENT_SOURCE_DIR}/src/FtpReply.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/FtpClient.cpp
)
target_include_directories(lumolink_ftp PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(lumolink_ftp PUBLIC sockwait IPortLink)

set(LUMOLINK_FTP_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/src/FtpExports.cpp
  $<TARGET_OBJECTS:lumolink_ftp>
)
