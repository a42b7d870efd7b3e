#include "cmd/root.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string_view>
#include <vector>

#include "base/sys.h"
#include "base/text.h"
#include "cmd/dump.h"
#include "logging/logging.h"
#include "plugin/plugin.h"
#include "version/version.h"

namespace keyferry::cmd {

namespace {

constexpr const char* kName = "keyferry";
constexpr const char* kShort = "Daemon that aligns DS records with CDS/CDNSKEY";
constexpr const char* kLong =
    "keyferry monitors CDS/CDNSKEY records for configured DNS zones\n"
    "and automatically updates DS records at the registrar via provider plugins.";

struct Flags {
  std::string config_path = config::kDefaultConfigPath;
  std::string log_level;
  bool skip_jitter = false;
  bool once = false;
  bool dry_run = false;
  std::vector<std::string> zones;
  std::string report;
  bool dump_config = false;
  bool help = false;
  bool version = false;
  std::vector<std::string> words;  // accepted and ignored, see startUp
};

// The flag table: flags sorted by long name, help texts aligned in one
// column, the default of a value flag shown when it is not empty.
std::string renderUsage(const CLI::App& app) {
  struct Row {
    std::string name;
    std::string left;
    std::string help;
  };
  std::vector<Row> rows;
  for (const CLI::Option* opt : app.get_options()) {
    if (!opt->nonpositional() || opt->get_lnames().empty()) continue;
    Row row;
    row.name = opt->get_lnames().front();
    row.left = opt->get_snames().empty() ? "      --" + row.name
                                         : "  -" + opt->get_snames().front() + ", --" + row.name;
    const bool takes_value = opt->get_expected_max() != 0;
    if (takes_value) row.left += " " + opt->get_type_name();
    row.help = opt->get_description();
    if (takes_value && !opt->get_default_str().empty()) {
      row.help += " (default " + Quote(opt->get_default_str()) + ")";
    }
    rows.push_back(std::move(row));
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.name < b.name; });
  size_t width = 0;
  for (const Row& r : rows) width = std::max(width, r.left.size());

  std::string out = fmt::format("Usage:\n  {} [flags]\n\nFlags:\n", kName);
  for (const Row& r : rows) {
    out += r.left + std::string(width - r.left.size() + 3, ' ') + r.help + "\n";
  }
  return out;
}

class HelpFormatter : public CLI::FormatterBase {
 public:
  std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
    return std::string(kLong) + "\n\n" + renderUsage(*app);
  }
};

void define(CLI::App& app, Flags& f) {
  app.set_help_flag();  // replaced by the plain flag below, handled after parsing
  app.formatter(std::make_shared<HelpFormatter>());
  app.add_option("--config", f.config_path, "path to configuration file")
      ->type_name("string")
      ->default_str(config::kDefaultConfigPath)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option("--log-level", f.log_level, "log level (debug, info, warn, error)")
      ->type_name("string")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_flag("--skip-initial-jitter", f.skip_jitter, "bypass initial randomized startup delay");
  app.add_flag("--dump-config", f.dump_config, "print the resolved configuration as JSON and exit");
  app.add_flag("--once", f.once, "check every zone once, print a summary and exit");
  app.add_flag("--dry-run", f.dry_run,
               "change nothing: no plugin updates, no status file writes; log what would change");
  app.add_option("--zone", f.zones, "check only this configured zone (repeatable)")
      ->type_name("string");
  app.add_option("--report", f.report, "summary format of --once (table, json)")
      ->type_name("string")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_flag("-h,--help", f.help, fmt::format("help for {}", kName));
  app.add_flag("-v,--version", f.version, fmt::format("version for {}", kName));
  app.add_option("words", f.words);
}

// CLI11 reads "--config=" as a flag without a value and takes the next
// argument instead; an empty value after "=" is meant as the empty text.
std::vector<std::string> argumentsOf(const CLI::App& app, int argc, char** argv) {
  std::vector<std::string> args;
  bool flags_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") flags_done = true;
    if (!flags_done && arg.size() > 3 && arg.starts_with("--") && arg.ends_with("=") &&
        arg.find('=') == arg.size() - 1) {
      const std::string name = arg.substr(0, arg.size() - 1);
      const CLI::Option* opt = app.get_option_no_throw(name);
      if (opt != nullptr && opt->get_expected_max() != 0) {
        args.push_back(name);
        args.emplace_back();
        continue;
      }
    }
    args.push_back(arg);
  }
  // CLI11 takes the arguments last to first.
  std::reverse(args.begin(), args.end());
  return args;
}

// False when the stream did not take all of it.
bool writeAll(std::FILE* stream, std::string_view s) {
  const size_t n = std::fwrite(s.data(), 1, s.size(), stream);
  return std::fflush(stream) == 0 && n == s.size();
}

// "Usage:" with the command line and the flag table, as printed after errors.
std::string usageText() {
  CLI::App app{kShort, kName};
  Flags f;
  define(app, f);
  return renderUsage(app);
}

// The parser's error line and the usage text.
void reportError(const Error& err) {
  writeAll(stderr, "Error: " + err.message() + "\n" + usageText() + "\n");
}

// The option names of the registered plugins, for the configuration's check
// of unknown keys.
config::PluginOptionNames registeredPluginOptions() {
  config::PluginOptionNames names;
  for (auto& [name, options] : plugin::RegisteredOptions()) {
    names.Group[name] = std::move(options.Group);
    names.Global[name] = std::move(options.Global);
  }
  return names;
}

// The start-up sequence, run once the flags are parsed: the exit status of
// the run.
Result<int> startUp(const Flags& f, const Runner& runner) {
  // Shell completion is not offered; its invocation does nothing.
  if (!f.words.empty() && f.words.front() == "completion") return 0;

  auto cfg = config::Load(f.config_path, config::ProcessEnv(), registeredPluginOptions());
  if (!cfg) {
    writeAll(stderr, "configuration error: " + cfg.error().message() + "\n");
    return std::unexpected(cfg.error());
  }
  // Applied after validation on purpose: Setup turns unknown names into info.
  if (!f.log_level.empty()) cfg->LogLevel = f.log_level;

  if (f.dump_config) {
    // The warnings go to standard error, standard output has the dump.
    logging::Setup(cfg->LogLevel, STDERR_FILENO);
    config::LogWarnings(*cfg, logging::Default());
    auto json = DumpConfig(*cfg);
    if (!json) return std::unexpected(json.error());
    // A dump that did not reach its reader must not end as a success.
    if (!writeAll(stdout, *json)) {
      return Failf(ErrorKind::kInvalidArgument, "writing configuration: {}", ErrnoText(errno));
    }
    return 0;
  }

  if (!f.report.empty() && f.report != "table" && f.report != "json") {
    return Failf(ErrorKind::kInvalidArgument, "--report must be one of: table, json");
  }
  if (!f.report.empty() && !f.once) {
    return Fail("--report applies to --once only", ErrorKind::kInvalidArgument);
  }
  // The other members act on the same zones: a one-shot run that acts
  // would race them, one that only looks cannot.
  if (cfg->Cluster && f.once && !f.dry_run) {
    return Fail(
        "--once cannot run beside a cluster's members: use --once --dry-run to look "
        "without acting",
        ErrorKind::kInvalidArgument);
  }
  if (auto st = config::CheckSelectedZones(*cfg, f.zones); !st) {
    return WrapFail("--zone", st.error());
  }

  // A one-shot run's summary has standard output to itself.
  logging::Setup(cfg->LogLevel, f.once ? STDERR_FILENO : STDOUT_FILENO);
  logging::Default().Info("starting keyferry", {{"version", version::Short()}});
  config::LogWarnings(*cfg, logging::Default());

  // Hand-over to the engine: it runs until a signal ends it, or once.
  if (!runner) return 0;
  return runner(*cfg, f.config_path,
                RunFlags{f.skip_jitter, f.once, f.dry_run, f.zones, f.report == "json"});
}

}  // namespace

int Execute(int argc, char** argv, const Runner& runner) {
  try {
    CLI::App app{kShort, kName};
    Flags f;
    define(app, f);
    try {
      std::vector<std::string> args = argumentsOf(app, argc, argv);
      app.parse(args);
    } catch (const CLI::ParseError& e) {
      reportError(Error(e.what()));
      return 1;
    }
    if (f.help) {
      writeAll(stdout, app.help());
      return 0;
    }
    if (f.version) {
      writeAll(stdout, fmt::format("{} version {}\n", kName, version::Short()));
      return 0;
    }
    Result<int> status = startUp(f, runner);
    // The process ends when this returns: every record logged so far is
    // written first, and before the error text.
    logging::Shutdown();
    if (!status) {
      reportError(status.error());
      return 1;
    }
    return *status;
  } catch (const std::exception& e) {
    logging::Shutdown();
    reportError(Error(e.what()));
    return 1;
  }
}

}  // namespace keyferry::cmd
