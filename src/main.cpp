// The keyferry daemon's entry.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include "cmd/root.h"
#include "core/engine/engine.h"
#include "plugin/ovhv1/ovhv1_plugin.h"
#include "plugin/rfc2136/rfc2136_plugin.h"

int main(int argc, char** argv) {
  // Before any thread exists: every thread inherits the mask, and the engine
  // takes hang-up, interrupt and terminate with sigwait instead of handlers.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // Every zone may hold a socket at the same time (a resolver that does not
  // answer keeps each one for the whole DNS timeout), so a few thousand zones
  // need more descriptors than the usual soft limit of 1024; a shortage would
  // also fail status saves. Take what the hard limit allows; every wait uses
  // poll(), never select().
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &files);
  }

  // The plugin registry is filled before the command line is read.
  keyferry::plugin::ovhv1::RegisterOVHv1();
  keyferry::plugin::rfc2136::RegisterRFC2136();

  // Once the configuration is loaded and the logger set up, the engine runs
  // until a signal ends it.
  const keyferry::cmd::Runner runner = [](const keyferry::config::Config& cfg,
                                          const std::string& config_path, bool skip_jitter) {
    return keyferry::engine::NewEngine(cfg, config_path, skip_jitter)->Run();
  };

  // Execute has written out every log record by the time it returns.
  return keyferry::cmd::Execute(argc, argv, runner) ? 0 : 1;
}
