// The C exports: filled in by the next commit.
