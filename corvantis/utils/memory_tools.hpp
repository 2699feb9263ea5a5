#pragma once
// Module configuration of the memory tools, and the hook behind the memory tool
// `summarize_any_memory`.
//
// set_module_config / get_module_config hold one AgentConfig for the whole process (the
// supervisor orchestrator registers it at each construction; the caching layer and the memory
// tiers read it). Thread-safe; a later call replaces the earlier configuration, and readers keep
// the snapshot they got.
#include <functional>
#include <memory>
#include <string>

#include "corvantis/common/export.hpp"
#include "corvantis/common/json.hpp"
#include "corvantis/utils/agent_config.hpp"

namespace corvantis::agents::tools {

CORVANTIS_API void set_module_config(const utils::AgentConfig& config);
CORVANTIS_API void set_module_config(std::shared_ptr<const utils::AgentConfig> config);
// The configuration last registered, or nullptr when none has been.
CORVANTIS_API std::shared_ptr<const utils::AgentConfig> get_module_config();
// Forgets the registered configuration (tests and hosts that tear down).
CORVANTIS_API void clear_module_config();

// The memory summary behind `summarize_any_memory`: given the level ("thread", "user", "org",
// "global") and the run configuration ({"configurable": {"user_id", "thread_id", "org_id", ...}}),
// returns the summary text of that memory ("" when there is nothing). The memory tiers install
// it when their library loads; until then the tool reports that it is unavailable.
using MemorySummarizer = std::function<std::string(const std::string& level, const Json& run_config)>;

// Installs (or, with an empty function, removes) the summarizer. Thread-safe.
CORVANTIS_API void set_memory_summarizer(MemorySummarizer summarizer);
CORVANTIS_API bool has_memory_summarizer();
// The summarizer installed now (an empty function when none is), to put back after replacing it.
CORVANTIS_API MemorySummarizer memory_summarizer();

// Name and description under which the tool is registered.
inline constexpr const char* kSummarizeAnyMemoryName = "summarize_any_memory";
inline constexpr const char* kSummarizeAnyMemoryDescription =
    "Summarise the stored memory of one level (thread, user, org or global) for the current "
    "request.";

// Invokes the tool with its argument mapping {"level": text, "config": run configuration}.
// "level" defaults to "thread", "config" to {}. A "level" that is not text is a TypeError.
// Throws utils::Error "summarize_any_memory is not available: no memory summarizer is installed"
// when nothing is installed; errors of the summarizer reach the caller.
CORVANTIS_API std::string summarize_any_memory(const Json& input);

}  // namespace corvantis::agents::tools
