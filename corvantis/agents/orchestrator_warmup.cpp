// Warm-up of the stores when an orchestrator is built, and its fail-fast policy.
//
// The vector store is opened for no organisation (the shared, "global" collection) and for the
// configured organisation, then the knowledge graph. An organisation literally named "global" is
// an organisation like any other and is opened only when configured. With fail_fast (the default) a vector-store failure
// ends construction with FatalInitializationError("VectorStore", ...); without it, and for the
// knowledge graph always, a failure is logged and the orchestrator runs in degraded mode.
// A FatalInitializationError of the store itself and RequestCancelled always propagate.
//
// Thread rules: runs on the constructing thread; the factories it calls share their objects
// process-wide under their own locks.
#include <string>
#include <vector>

#include "corvantis/agents/orchestrator_internal.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/stores/kgraph/factory.hpp"
#include "corvantis/common/exceptions.hpp"
#include "corvantis/stores/vectorstores/factory.hpp"

namespace corvantis::agents::orchestrator_detail {

void warm_up(const utils::AgentConfig& config) {
  const bool fail_fast = config.fail_fast;
  std::vector<std::string> failures;
  try {
    auto provider = vectorstores::VectorStoreFactory::get_provider(config);
    provider->get_store({.org_id = std::nullopt});
    if (config.org_id && !config.org_id->empty()) provider->get_store({.org_id = *config.org_id});
  } catch (const utils::FatalInitializationError&) {
    throw;
  } catch (const std::exception& e) {
    utils::rethrow_if_cancelled(std::current_exception());
    if (fail_fast) {
      throw utils::FatalInitializationError("VectorStore", e.what(), std::current_exception());
    }
    failures.emplace_back(e.what());
    log(warn, std::string("Warm-up: VectorStore init failed (degraded mode): ") + e.what());
  }
  try {
    kgraph::KGraphFactory::get_instance().get_kgraph();
  } catch (const std::exception& e) {
    utils::rethrow_if_cancelled(std::current_exception());
    failures.emplace_back(e.what());
    log(warn, std::string("Warm-up: KnowledgeGraph init failed (degraded mode): ") + e.what());
  }
  if (!failures.empty())
    log(warn, "Orchestrator initialized in DEGRADED mode with " + std::to_string(failures.size()) +
                  " failure(s): " + core::repr_list(failures));
}

}  // namespace corvantis::agents::orchestrator_detail
