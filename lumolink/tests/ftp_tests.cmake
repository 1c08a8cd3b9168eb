# Tests of the FTP client.
