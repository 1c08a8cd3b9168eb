# Tests of the packet client: the parser on hand-built streams, and the C API
# over real TCP connections on 127.0.0.1 with a raw peer of the tests' own.
tally_test(lumolink_parser_tests
  SOURCES ParserTest.cpp
  LINKS lumolink_parser IPortLink utilkit
)
tally_test(lumolink_packet_tests
  SOURCES ClientTest.cpp
  LINKS lumolink IPortLink winq
  LABELS threads
)
