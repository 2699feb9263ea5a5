#pragma once
// The older chain form: a prompt template filled and sent to a model as one prompt, the reply
// text returned.
//
//   LLMChain chain(model, PromptTemplate::make(text, {"input_statement"}));
//   std::string reply = chain.run({{"input_statement", statement}});
//
// The model is a ChatModel (the filled text goes as one human message; the reply's text comes
// back) or a text-completion LLM (the filled text is the prompt).
#include <memory>
#include <string>

#include "corvantis/common/export.hpp"
#include "corvantis/common/json.hpp"
#include "corvantis/core/prompts.hpp"
#include "corvantis/core/runnable.hpp"

namespace corvantis::core {

class CORVANTIS_API LLMChain {
 public:
  // Null arguments are refused with ValueError.
  LLMChain(RunnablePtr llm, std::shared_ptr<const PromptTemplate> prompt);

  const RunnablePtr& llm() const { return llm_; }
  const std::shared_ptr<const PromptTemplate>& prompt() const { return prompt_; }

  // The reply text for these variables.
  std::string run(const Json& variables) const;
  std::string run(const Json& variables, const Json& config) const;
  // The inputs with the reply added under "text".
  Json invoke(const Json& inputs) const;
  Json invoke(const Json& inputs, const Json& config) const;

 private:
  RunnablePtr llm_;
  std::shared_ptr<const PromptTemplate> prompt_;
};

}  // namespace corvantis::core
