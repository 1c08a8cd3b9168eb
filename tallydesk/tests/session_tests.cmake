# Tests of the session part.
