/*
 * Hands the process arguments to node_c_main and returns its exit code.
 */
#include "node/node_main.h"

int main(int argc, char** argv) { return qeln::node_c_main(argc, argv); }
