# Sources of the terminal part: list(APPEND TALLYDESK_SOURCES ...)
