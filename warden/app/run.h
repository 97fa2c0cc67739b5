#pragma once
// The entry point's whole sequence: options and one-shot modes, the
// single-instance lock, logging, detaching, the pid file, then the
// supervisor until a signal or a stop ends it. Returns the exit status.

namespace tq::warden::app {

int Main(int argc, char** argv);

}  // namespace tq::warden::app
