# Sources of the session part: list(APPEND TALLYDESK_SOURCES ...)
