/*
 * Keeps one entry per key in a mutex-guarded map and turns it into text on lookup. An update
 * builds and checks its whole entry before taking the lock, so a refused one leaves the previous
 * entry in place. A lookup copies the entry under the lock and resolves the copy after releasing
 * it, so a builder may itself call the store without deadlock.
 */
#include "corvantis/agents/cuemill.hpp"

#include "corvantis/agents/orchestrator.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/common/exceptions.hpp"

namespace corvantis::agents {

namespace {
// The fallback prompt, bound when the library loads.
const std::string kFallbackPrompt(single_agent_prompt);
}  // namespace

Cuemill& Cuemill::instance() {
  static Cuemill* shared = new Cuemill();  // never destroyed: lives until the process ends
  return *shared;
}

void Cuemill::update_prompt(const std::string& user_id, const std::string& org_id, const std::string& llm_type,
                            Prompt prompt, const Json& options) {
  Entry entry{.prompt = std::move(prompt), .options = Json::object()};
  if (std::holds_alternative<Builder>(entry.prompt)) {
    // An empty std::function would otherwise be stored and throw std::bad_function_call only at a
    // later lookup.
    if (!std::get<Builder>(entry.prompt)) throw utils::TypeError("prompt must be a text or a callable");
    if (!options.is_object()) throw utils::TypeError("options must be a mapping");
    entry.options = options;
  }
  std::lock_guard<std::mutex> guard(mu_);
  prompts_[Key{user_id, org_id, llm_type}] = std::move(entry);
}

std::optional<std::string> Cuemill::get_prompt(const std::string& user_id, const std::string& org_id,
                                               const std::string& llm_type) const {
  Entry entry;
  {
    std::lock_guard<std::mutex> guard(mu_);
    auto it = prompts_.find(Key{user_id, org_id, llm_type});
    if (it == prompts_.end()) return kFallbackPrompt;
    entry = it->second;  // a copy: the builder runs outside the lock with its own options
  }
  if (const Builder* builder = std::get_if<Builder>(&entry.prompt)) {
    Json result = (*builder)(Json(entry.options));
    if (result.is_null()) return std::nullopt;
    if (!result.is_string())
      throw utils::TypeError(std::string("prompt builder must return a text or None, got ") + result.type_name());
    return result.get<std::string>();
  }
  const Json& value = std::get<Json>(entry.prompt);
  // A stored null resolves like a missing key, unlike a null returned by a builder, which gives
  // nullopt above.
  if (value.is_null()) return kFallbackPrompt;
  if (value.is_string()) return value.get<std::string>();
  return core::py_str(value);
}

}  // namespace corvantis::agents
