/*
 * Keeps two slots for the whole process, a configuration and a summarizer callback, behind one
 * reader-writer lock, and runs the callback for the memory tool. Setters swap a shared pointer
 * under the exclusive lock, while readers copy it under the shared lock. The tool call checks its
 * whole input before it looks for an installed callback, so malformed input is reported even when
 * none is there.
 */
#include "corvantis/utils/memory_tools.hpp"

#include <mutex>
#include <shared_mutex>

#include "corvantis/common/exceptions.hpp"

namespace corvantis::agents::tools {
namespace {

struct State {
  std::shared_mutex mu;
  std::shared_ptr<const utils::AgentConfig> config;
  std::shared_ptr<const MemorySummarizer> summarizer;
};

State& state() {
  static State* s = new State();  // never destroyed: readers may run during exit hooks
  return *s;
}

}  // namespace

void set_module_config(const utils::AgentConfig& config) {
  set_module_config(std::make_shared<const utils::AgentConfig>(config));
}

void set_module_config(std::shared_ptr<const utils::AgentConfig> config) {
  State& s = state();
  std::unique_lock lock(s.mu);
  s.config = std::move(config);
}

std::shared_ptr<const utils::AgentConfig> get_module_config() {
  State& s = state();
  std::shared_lock lock(s.mu);
  return s.config;
}

void clear_module_config() { set_module_config(std::shared_ptr<const utils::AgentConfig>()); }

void set_memory_summarizer(MemorySummarizer summarizer) {
  State& s = state();
  std::unique_lock lock(s.mu);
  // An empty function is stored as a null pointer, so a null check is enough elsewhere to tell
  // that nothing is installed.
  if (summarizer) {
    s.summarizer = std::make_shared<const MemorySummarizer>(std::move(summarizer));
  } else {
    s.summarizer.reset();
  }
}

bool has_memory_summarizer() {
  State& s = state();
  std::shared_lock lock(s.mu);
  return s.summarizer != nullptr;
}

MemorySummarizer memory_summarizer() {
  State& s = state();
  std::shared_lock lock(s.mu);
  return s.summarizer ? *s.summarizer : MemorySummarizer();
}

std::string summarize_any_memory(const Json& input) {
  if (!input.is_object()) throw utils::TypeError("summarize_any_memory: the input must be a mapping");
  std::string level = "thread";
  if (auto it = input.find("level"); it != input.end() && !it->is_null()) {
    if (!it->is_string()) throw utils::TypeError("summarize_any_memory: level must be text");
    level = it->get<std::string>();
  }
  Json run_config = Json::object();
  if (auto it = input.find("config"); it != input.end() && !it->is_null()) {
    if (!it->is_object()) throw utils::TypeError("summarize_any_memory: config must be a mapping");
    run_config = *it;
  }
  std::shared_ptr<const MemorySummarizer> fn;
  {
    // Only the pointer copy needs the lock. The callback runs after its release, so it may call
    // the setters here without deadlock, and fn keeps it alive if it is replaced meanwhile.
    State& s = state();
    std::shared_lock lock(s.mu);
    fn = s.summarizer;
  }
  if (!fn) throw utils::Error("summarize_any_memory is not available: no memory summarizer is installed");
  return (*fn)(level, run_config);
}

}  // namespace corvantis::agents::tools
