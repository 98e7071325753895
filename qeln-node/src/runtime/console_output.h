#pragma once
// The node's standard output and standard error, whose reader may go away:
// the desktop reads its child's output through pipes, and a node whose
// desktop died must neither be killed by SIGPIPE at its next console line
// (its exit flush among them) nor fail the work that prints the line.

namespace qeln {

// Ignores SIGPIPE for the whole process, and puts `stdout` and `stderr`
// (the C streams every console line goes through) on the same descriptors
// through a writer that drops what a closed pipe refuses (EPIPE), and all
// that stream's later output, as written. Other write errors stay the
// stream's. Standard output is line-buffered (lines and crashes interleave
// in order), standard error unbuffered. Call it first thing, before any
// thread starts and before anything is printed.
void keep_console_past_its_reader();

}  // namespace qeln
