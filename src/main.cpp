// The keyferry daemon's entry.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>

#include "cmd/root.h"
#include "core/engine/engine.h"
#include "core/engine/once_report.h"
#include "plugin/epp/epp_plugin.h"
#include "plugin/ovhv1/ovhv1_plugin.h"
#include "plugin/rfc2136/rfc2136_plugin.h"

int main(int argc, char** argv) {
  // Before any thread exists: every thread inherits the mask, and the engine
  // takes hang-up, interrupt and terminate from a signalfd instead of handlers.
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
  keyferry::plugin::epp::RegisterEPP();
  keyferry::plugin::ovhv1::RegisterOVHv1();
  keyferry::plugin::rfc2136::RegisterRFC2136();

  // Once the configuration is loaded and the logger set up, the engine runs
  // until a signal ends it, or checks every zone once and reports.
  const keyferry::cmd::Runner runner =
      [](const keyferry::config::Config& cfg, const std::string& config_path,
         const keyferry::cmd::RunFlags& flags) -> keyferry::Result<int> {
    namespace engine = keyferry::engine;
    auto e = engine::NewEngine(cfg, config_path,
                               engine::RunOptions{
                                   .mode = flags.once ? engine::RunOptions::Mode::kOnce
                                                      : engine::RunOptions::Mode::kDaemon,
                                   .skip_initial_jitter = flags.skip_jitter,
                                   .dry_run = flags.dry_run,
                                   .zones = flags.zones,
                               });
    auto reports = e->Run();
    if (!reports) return std::unexpected(reports.error());
    if (!flags.once) return 0;
    const std::string summary = flags.json_report ? engine::RenderReportJSON(*reports)
                                                  : engine::RenderReportTable(*reports);
    std::fwrite(summary.data(), 1, summary.size(), stdout);
    if (std::fflush(stdout) != 0) return keyferry::Fail("writing the summary failed");
    return engine::ReportExitStatus(*reports);
  };

  // Execute has written out every log record by the time it returns.
  return keyferry::cmd::Execute(argc, argv, runner);
}
