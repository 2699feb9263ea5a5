#pragma once
// The goal decomposer: a free-text statement of what someone wants becomes a mapping with a
// high-level goal and a list of objectives, through one run of a prompt-and-model chain whose
// reply is read as JSON.
//
//   GoalDecomposer decomposer(model);
//   Json result = decomposer.decompose("I want to improve my health ...");
//   result["goal"], result["objectives"]
//
// When the reply is not JSON, the whole reply becomes the goal and the objectives are empty.
// A reply that is a JSON object is returned exactly as parsed (nothing checks its keys).
#include <iosfwd>
#include <memory>
#include <string>

#include "corvantis/core/chains.hpp"
#include "corvantis/core/chat_model.hpp"
#include "corvantis/common/export.hpp"
#include "corvantis/common/json.hpp"
#include "corvantis/common/logging.hpp"
#include "corvantis/core/prompts.hpp"

namespace corvantis {

// The decomposition prompt; {input_statement} is filled with the statement.
CORVANTIS_API extern const char* const kDecompositionTemplate;
// The statement the program decomposes.
CORVANTIS_API extern const char* const kExampleStatement;

class CORVANTIS_API GoalDecomposer {
 public:
  // `llm` is required (ValueError when null). Logs "Initializing GoalDecomposer".
  explicit GoalDecomposer(std::shared_ptr<const core::ChatModel> llm);

  // Runs the chain once with the statement and parses the reply as JSON (white space around the
  // value allowed, nothing else). Returns the parsed object; for a reply that does not parse, the
  // mapping {"goal": <whole reply>, "objectives": []}; for a reply that is JSON null, null.
  // A reply that is another JSON value (a list, a text, a number, true/false) raises TypeError
  // "Expected dict, got <kind>" after the result line. Failures of the model reach the caller.
  // `input_statement` must be valid UTF-8 (ValueError naming it otherwise, before anything runs).
  Json decompose(const std::string& input_statement) const;

  const core::Logger& logger() const { return logger_; }
  const std::shared_ptr<const core::ChatModel>& llm() const { return llm_; }
  const std::shared_ptr<const core::PromptTemplate>& template_() const { return template_ptr_; }
  const core::LLMChain& chain() const { return *chain_; }

 private:
  core::Logger logger_;
  std::shared_ptr<const core::ChatModel> llm_;
  std::shared_ptr<const core::PromptTemplate> template_ptr_;
  std::unique_ptr<core::LLMChain> chain_;
};

// The program: decomposes kExampleStatement with the default model of Mindmint and prints
// "Decomposed Goal: <goal>" and "Objectives: <objectives>" (a missing key prints as None).
// A failure ends the run: its description goes to `err` and the result is 1.
CORVANTIS_API int aimsplitter_main(std::ostream& out, std::ostream& err);

}  // namespace corvantis
