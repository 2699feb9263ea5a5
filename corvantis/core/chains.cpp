/*
 * Fills a prompt template and sends the result to a model. Both invoke() forms go through run(),
 * and the forms without a config pass an empty object.
 */
#include "corvantis/core/chains.hpp"

#include "corvantis/common/exceptions.hpp"

namespace corvantis::core {

LLMChain::LLMChain(RunnablePtr llm, std::shared_ptr<const PromptTemplate> prompt)
    : llm_(std::move(llm)), prompt_(std::move(prompt)) {
  // Tests the members, since the parameters have been moved from.
  if (!llm_) throw utils::ValueError("LLMChain needs a model");
  if (!prompt_) throw utils::ValueError("LLMChain needs a prompt template");
}

std::string LLMChain::run(const Json& variables) const { return run(variables, Json::object()); }

std::string LLMChain::run(const Json& variables, const Json& config) const {
  PromptValue filled = prompt_->format_prompt(variables);
  return llm_->run(RunValue(std::move(filled)), config).text();
}

Json LLMChain::invoke(const Json& inputs) const { return invoke(inputs, Json::object()); }

Json LLMChain::invoke(const Json& inputs, const Json& config) const {
  // An input named "text" still fills the prompt, but the reply replaces it in this copy.
  Json out = inputs;
  out["text"] = run(inputs, config);
  return out;
}

}  // namespace corvantis::core
