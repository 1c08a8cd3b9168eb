# Sources of the gateway part: list(APPEND TALLYDESK_SOURCES ...)
