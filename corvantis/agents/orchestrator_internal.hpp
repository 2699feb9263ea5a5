#pragma once
// Internal to the orchestrator library (not installed): the helpers its sources share.
//
//   orchestrator.cpp           load-time settings, module logger, these helpers, construction
//   orchestrator_warmup.cpp    warm-up of the stores at construction and its fail-fast policy
//   orchestrator_instance.cpp  the shared instance
//   orchestrator_agents.cpp    agent builders: specialists, the supervisor graph
//   orchestrator_messages.cpp  message text, task-input normalisation, execution logging
//   orchestrator_plan.cpp      chat and planned request execution with its fallback
//   orchestrator_run_task.cpp  single-supervisor runs
//   orchestrator_memory.cpp    the memory-summary cache and its clock
//   orchestrator_prompt.cpp    the supervisor's default prompt
//
// Thread rules: the helpers keep no state of their own and may be called from any thread. The
// module logger is created once, on first use; warm_up goes through the store factories, which
// guard the objects they share.
#include <cstddef>
#include <memory>
#include <string>

#include "corvantis/agents/orchestrator.hpp"
#include "corvantis/cancellation.hpp"
#include "corvantis/common/json.hpp"
#include "corvantis/common/logging.hpp"
#include "corvantis/core/react_agent.hpp"
#include "corvantis/core/tools.hpp"
#include "corvantis/utils/agent_config.hpp"

namespace corvantis::agents::orchestrator_detail {

using core::Message;
using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

// The module logger, "corvantis.agents.orchestrator", and one line through it (never a format).
core::Logger& module_logger();
void log(spdlog::level::level_enum level, const std::string& text);

// "[user:thread] ", the opening of every line of a planned request.
std::string prefix(const std::string& user_id, const std::string& thread_id);
// The first n code points of a text, and a text's length in code points.
std::string cut(const std::string& text, size_t n);
size_t chars(const std::string& text);
// "True" / "False".
std::string bool_text(bool b);
// A tool's name, "" for a null tool.
std::string tool_name(const core::ToolPtr& t);
// The "configurable" mapping of a run configuration, `empty` when absent; TypeError when it is
// not a mapping.
const Json& configurable_of(const Json& config, const Json& empty);
// The run configuration of a chat turn or a task whose caller gives none.
Json default_run_config();
// TypeError unless the run configuration is a mapping; writes the class default
// "recursion_limit" into it when absent.
void complete_run_config(Json& config);
// Throws RequestCancelled when the request's token (if any) was cancelled.
void check_cancel(const std::shared_ptr<const CancellationToken>& token);

// UTF-8 of bytes, every malformed sequence replaced by U+FFFD.
std::string decode_bytes(const Json::binary_t& bytes);
// Text of a message content: text as itself, bytes decoded, anything else its text form.
std::string message_text(const Json& content);

// Warms up the vector store (no organisation's and the configured organisation's) and the
// knowledge graph. With config.fail_fast a store failure throws FatalInitializationError;
// otherwise failures are logged and the orchestrator runs degraded.
void warm_up(const utils::AgentConfig& config);

}  // namespace corvantis::agents::orchestrator_detail
