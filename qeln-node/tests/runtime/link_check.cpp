// Linked with every object of qeln_runtime and qeln_core and nothing of the
// node's other libraries: that it links at all is the check.
int main() { return 0; }
