// The operator tool's program.
int main() { return 0; }
