// The keyferry daemon's entry.
#include <pthread.h>
#include <signal.h>

#include "cmd/root.h"

int main(int argc, char** argv) {
  // Before any thread exists: every thread inherits the mask, and the engine
  // takes hang-up, interrupt and terminate with sigwait instead of handlers.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // Plugin registration: the ovh-v1 and rfc2136 plugins register here, in
  // the plugin registry, once they exist.

  // The engine plugs in here as the runner; until then the command returns
  // right after logging "starting keyferry".
  keyferry::cmd::Runner runner;

  return keyferry::cmd::Execute(argc, argv, runner) ? 0 : 1;
}
