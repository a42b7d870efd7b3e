// The keyferry daemon's entry.
#include <pthread.h>
#include <signal.h>

#include "cmd/root.h"
#include "plugin/ovhv1/ovhv1_plugin.h"

int main(int argc, char** argv) {
  // Before any thread exists: every thread inherits the mask, and the engine
  // takes hang-up, interrupt and terminate with sigwait instead of handlers.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // The plugin registry is filled before the command line is read.
  keyferry::plugin::ovhv1::RegisterOVHv1();

  // The engine plugs in here as the runner; until then the command returns
  // right after logging "starting keyferry".
  keyferry::cmd::Runner runner;

  return keyferry::cmd::Execute(argc, argv, runner) ? 0 : 1;
}
