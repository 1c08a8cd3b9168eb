// The server object: filled in by the next commit.
