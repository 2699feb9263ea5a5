// examples/health_report: a host program that builds health probes around the components it
// uses and prints one JSON report. Usage:
//   health_report [--data-dir DIR] [--pg-dsn DSN] [--pg-table TABLE] [--timeout SECONDS]
// Exit status: 0 when every component is healthy, 1 otherwise (or when the report cannot be
// made), 2 on a bad command line (usage on standard error; --help prints it on standard output).
// The fact graph comes from the graph factory (DuckDB under DIR/kgraph); with --pg-dsn the
// PostgreSQL-backed graph store is probed as well. The tool registry loads the shipped tools.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "corvantis/common/program_args.hpp"
#include "corvantis/common/redaction.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/health/probes.hpp"
#include "corvantis/kgraph/aurora.hpp"
#include "corvantis/stores/kgraph/factory.hpp"
#include "corvantis/registry/kitroster.hpp"
#include "corvantis/common/exceptions.hpp"

using namespace corvantis;

int main(int argc, char** argv) {
  std::string data_dir = "./data";
  std::string pg_dsn;
  std::string pg_table = "kg_triples";
  double timeout = 5.0;
  core::ProgramArgs args(argc, argv,
                         "usage: health_report [--data-dir DIR] [--pg-dsn DSN] [--pg-table TABLE] [--timeout SECONDS]");
  // Nothing is built or created before the whole command line has been read.
  while (args.next()) {
    bool ok = true;
    if (args.is("--data-dir")) ok = args.nonempty_value(data_dir);
    else if (args.is("--pg-dsn")) ok = args.nonempty_value(pg_dsn);
    else if (args.is("--pg-table")) ok = args.nonempty_value(pg_table);
    else if (args.is("--timeout")) ok = args.seconds_value(timeout);
    else if (args.is_help()) return args.help();
    else return args.bad();
    if (!ok) return args.bad();
  }

  try {
    utils::AgentConfig config;
    config.data_dir = data_dir;
    auto registry = std::make_shared<registry::Kitroster>(config);
    registry->load_tools_from_directory(registry::Kitroster::shipped_tools_dir());

    std::vector<std::shared_ptr<health::HealthCheckable>> probes;
    probes.push_back(std::make_shared<health::KitrosterHealthProbe>(registry));
    try {
      auto graph = kgraph::KGraphFactory::get_instance().get_kgraph(Json{{"DATA_DIR", data_dir}});
      probes.push_back(std::make_shared<health::KGraphHealthProbe>(graph));
    } catch (const std::exception& e) {
      // A graph that cannot be built is reported by a probe around no graph.
      std::fprintf(stderr, "fact graph unavailable: %s\n", core::printable_error(e.what()).c_str());
      probes.push_back(std::make_shared<health::KGraphHealthProbe>(nullptr));
    }
    if (!pg_dsn.empty()) {
      auto store = std::make_shared<kgraph::AuroraGraphStore>(pg_dsn, pg_table);
      probes.push_back(std::make_shared<health::KGraphHealthProbe>(store, "aurora"));
    }

    Json report = Json::array();
    bool healthy = true;
    for (const auto& probe : probes) {
      health::ComponentHealth h = probe->check_health({.timeout = timeout});
      healthy = healthy && h.status == health::ComponentStatus::HEALTHY;
      report.push_back(h.to_dict());
    }
    std::cout << core::json_dumps(report, {.indent = 2}) << "\n";
    return healthy ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "health_report: " << core::printable_error(utils::describe_exception(e)) << "\n";
    return 1;
  }
}
