/*
 * Provides the values that flow through a processing pipeline and the stages that transform them.
 * A RunValue holds plain JSON, a prompt or a message, and its typed accessors throw TypeError when
 * asked for another kind. Stages implement run, which the invoke overloads and batch call; a
 * sequence feeds each stage's output to the next and hands all of them the same configuration.
 * Null stages and empty callables are refused at construction, so running needs no such checks.
 */
#include "corvantis/core/runnable.hpp"

#include "corvantis/common/exceptions.hpp"

namespace corvantis::core {

using utils::TypeError;
using utils::ValueError;

// --- PromptValue --------------------------------------------------------------------------------

PromptValue::PromptValue(std::string text) : v_(std::move(text)) {}
PromptValue::PromptValue(std::vector<Message> messages) : v_(std::move(messages)) {}

// A text prompt is returned as it is, without a role label. Messages become one labelled entry
// each, joined by newlines: a system "Be brief" and a human "hi" give "System: Be brief", then
// "Human: hi". An empty list gives an empty string.
std::string PromptValue::to_string() const {
  if (const auto* s = std::get_if<std::string>(&v_)) return *s;
  std::string out;
  bool first = true;
  for (const auto& m : std::get<std::vector<Message>>(v_)) {
    if (!first) out += "\n";
    first = false;
    switch (m.type()) {
      case MessageType::system:
        out += "System: ";
        break;
      case MessageType::human:
        out += "Human: ";
        break;
      case MessageType::ai:
        out += "AI: ";
        break;
      case MessageType::tool:
        out += "Tool: ";
        break;
    }
    out += m.text();
  }
  return out;
}

// A text prompt becomes a single human message, so text produced by to_string from several
// messages does not turn back into the original list.
std::vector<Message> PromptValue::to_messages() const {
  if (const auto* s = std::get_if<std::string>(&v_)) return {HumanMessage(*s)};
  return std::get<std::vector<Message>>(v_);
}

// --- RunValue -----------------------------------------------------------------------------------

RunValue::RunValue(Json v) : v_(std::move(v)) {}
RunValue::RunValue(const char* text) : v_(Json(text)) {}
RunValue::RunValue(std::string text) : v_(Json(std::move(text))) {}
RunValue::RunValue(PromptValue prompt) : v_(std::move(prompt)) {}
RunValue::RunValue(Message message) : v_(std::move(message)) {}
// Wrapped in Message first, so an AI message is stored and read back through message() like any
// other.
RunValue::RunValue(AIMessage message) : v_(Message(std::move(message))) {}

const Json& RunValue::json() const {
  if (const auto* j = std::get_if<Json>(&v_)) return *j;
  // JSON is already ruled out here, so testing for a prompt is enough to name which of the two
  // remaining kinds was found.
  throw TypeError(is_prompt() ? "expected a plain value, got a prompt value" : "expected a plain value, got a message");
}

const PromptValue& RunValue::prompt() const {
  if (const auto* p = std::get_if<PromptValue>(&v_)) return *p;
  throw TypeError(is_json() ? "expected a prompt value, got a plain value" : "expected a prompt value, got a message");
}

const Message& RunValue::message() const {
  if (const auto* m = std::get_if<Message>(&v_)) return *m;
  throw TypeError(is_json() ? "expected a message, got a plain value" : "expected a message, got a prompt value");
}

std::string RunValue::text() const {
  // A JSON string is returned without quotes; other JSON values are serialised.
  if (const auto* j = std::get_if<Json>(&v_)) return j->is_string() ? j->get<std::string>() : j->dump();
  if (const auto* p = std::get_if<PromptValue>(&v_)) return p->to_string();
  return std::get<Message>(v_).text();
}

// --- Runnable -----------------------------------------------------------------------------------

Runnable::~Runnable() = default;

RunValue Runnable::invoke(const RunValue& input) const { return run(input, Json::object()); }
RunValue Runnable::invoke(const RunValue& input, const Json& config) const { return run(input, config); }

// Runs the inputs one after another and keeps their order. An exception from one input leaves the
// rest unrun and discards the results so far.
std::vector<RunValue> Runnable::batch(const std::vector<RunValue>& inputs, const Json& config) const {
  std::vector<RunValue> out;
  out.reserve(inputs.size());
  for (const auto& in : inputs) out.push_back(run(in, config));
  return out;
}

std::string Runnable::runnable_name() const { return "Runnable"; }

RunnableSequence::RunnableSequence(std::vector<RunnablePtr> steps) : steps_(std::move(steps)) {
  for (const auto& s : steps_) {
    if (!s) throw ValueError("a pipe stage must not be null");
  }
}
RunnableSequence::~RunnableSequence() = default;

// With no stages the input comes back unchanged. An exception from a stage skips the later ones.
RunValue RunnableSequence::run(const RunValue& input, const Json& config) const {
  RunValue v = input;
  for (const auto& s : steps_) v = s->run(v, config);
  return v;
}

std::string RunnableSequence::runnable_name() const {
  std::string out;
  for (size_t i = 0; i < steps_.size(); ++i) out += (i ? " | " : "") + steps_[i]->runnable_name();
  return out;
}

RunnableLambda::RunnableLambda(Func f, std::string name) : f_(std::move(f)), name_(std::move(name)) {
  // Tests the member, since the parameter has already been moved from.
  if (!f_) throw ValueError("RunnableLambda needs a callable");
}
RunnableLambda::~RunnableLambda() = default;
RunValue RunnableLambda::run(const RunValue& input, const Json& config) const { return f_(input, config); }
std::string RunnableLambda::runnable_name() const { return name_; }

// Flattens sequences on either side, so piping (a | b) with c gives three stages, not a sequence
// nested in another. The stages are shared with the original sequences, which stay unchanged. Only
// one level is unpacked: a sequence that was itself constructed with a sequence as a stage keeps
// that nesting.
std::shared_ptr<RunnableSequence> pipe(RunnablePtr a, RunnablePtr b) {
  if (!a || !b) throw ValueError("a pipe stage must not be null");
  std::vector<RunnablePtr> steps;
  for (const RunnablePtr& r : {a, b}) {
    if (const auto* seq = dynamic_cast<const RunnableSequence*>(r.get())) {
      steps.insert(steps.end(), seq->steps().begin(), seq->steps().end());
    } else {
      steps.push_back(r);
    }
  }
  return std::make_shared<RunnableSequence>(std::move(steps));
}

}  // namespace corvantis::core
