# The packet side of lumolink: the Vento_/Lumo_ clients, their socket and the
# packet parser. The parser, its blocks and the settings are also built as a static library
# for the fuzz target and the parser's own tests.
set(LUMOLINK_PARSER_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/src/LumoConfig.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/PacketBlock.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/ProtocolAdapterEx.cpp
)
set(LUMOLINK_PACKET_SOURCES
  ${LUMOLINK_PARSER_SOURCES}
  ${CMAKE_CURRENT_SOURCE_DIR}/src/Exports.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/LumoClientSocket.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/PacketClient.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/Registry.cpp
)

add_library(lumolink_parser STATIC ${LUMOLINK_PARSER_SOURCES})
set_target_properties(lumolink_parser PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(lumolink_parser PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(lumolink_parser PUBLIC IPortLink utilkit)
