// The shared orchestrator: Orchestrator::get_instance and Orchestrator::reset.
//
// Thread rules: the class lock serialises construction and reset; the slot has a readers-writer
// lock of its own, held only to copy or change the pointer, so that a filled slot is read
// without waiting for the class lock.
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "corvantis/agents/orchestrator.hpp"
#include "corvantis/common/exceptions.hpp"

namespace corvantis::agents {

namespace {

std::mutex g_instance_lock;
std::shared_mutex g_slot_lock;
std::shared_ptr<Orchestrator> g_instance;  // guarded by g_slot_lock; changed only under g_instance_lock

std::shared_ptr<Orchestrator> read_slot() {
  std::shared_lock<std::shared_mutex> guard(g_slot_lock);
  return g_instance;
}
void write_slot(std::shared_ptr<Orchestrator> value) {
  std::unique_lock<std::shared_mutex> guard(g_slot_lock);
  g_instance = std::move(value);
}

}  // namespace

std::shared_ptr<Orchestrator> Orchestrator::get_instance(const GetInstanceOptions& options) {
  if (auto existing = read_slot()) return existing;
  std::lock_guard<std::mutex> guard(g_instance_lock);
  if (auto existing = read_slot()) return existing;
  if (!options.kitroster) throw utils::ValueError("Orchestrator.get_instance requires kitroster on first call");
  auto made = std::make_shared<Orchestrator>(*options.kitroster, OrchestratorOptions{.config = options.config,
                                                                                      .llm = options.llm,
                                                                                      .base_prompt = options.base_prompt,
                                                                                      .llm_model = options.llm_model});
  write_slot(made);
  return made;
}

void Orchestrator::reset() {
  std::lock_guard<std::mutex> guard(g_instance_lock);
  write_slot(nullptr);
}

}  // namespace corvantis::agents
