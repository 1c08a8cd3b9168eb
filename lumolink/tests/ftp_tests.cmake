# Tests of the FTP client: the reply reader and PASV parser on their own, and
# the client against pyftpdlib (Debian's python3-pyftpdlib, run with
# /usr/bin/python3) and small scripted servers (ftp_script_server.py). The
# servers are child processes; DownloadsOnSeveralThreadsAtOnce runs two
# downloads on threads of the test, hence the label.
tally_test(lumolink_ftp_reply_tests SOURCES FtpReplyTest.cpp LINKS lumolink_ftp)
tally_test(lumolink_ftp_tests SOURCES FtpClientTest.cpp LINKS lumolink_ftp lumolink IPortLink Threads::Threads
           LABELS threads)
if(TARGET lumolink_ftp_tests)
  target_compile_definitions(lumolink_ftp_tests PRIVATE FTP_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
endif()
