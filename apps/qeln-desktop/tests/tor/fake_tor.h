#pragma once
// A stand-in for Tor, for tests: the test program runs as it when started
// under the name `tor`. It reads the torrc it is given, writes the control
// port file, the cookie and the hidden service's hostname (a new one only
// when the folder holds none, like Tor's keys), listens for SOCKS on the
// torrc's SocksPort (a free port for auto; it exits when the port is taken;
// it accepts nothing) and answers the control commands the desktop sends, on
// any number of control connections at once (PROTOCOLINFO among them). The
// environment steers it:
//   QELN_FAKE_TOR_PROGRESS  the bootstrap percentage it reports (default 100)
//   QELN_FAKE_TOR_AUTH      "refuse": every AUTHENTICATE fails with 515
//   QELN_FAKE_TOR_RECORD    a file it appends "args=..." to
// and so does the file fake-network-liveness in its data folder: "down"
// makes it report its network as down (GETINFO network-liveness).
// It ends when the control connection that took ownership closes.

namespace qeln::desktop::test {

// True when argv[0] names `tor`; then it runs as the stand-in and answers
// its exit code in `code`.
bool run_as_fake_tor(int argc, char** argv, int& code);

}  // namespace qeln::desktop::test
