#pragma once
// Composable stages: a prompt template, a chat model, a text-completion model and an output
// parser are all Runnables, and `a | b | c` chains them into one Runnable whose `invoke` feeds
// each stage's result to the next.
//
//   auto chain = prompt | model | std::make_shared<StrOutputParser>();
//   std::string reply = chain->invoke(Json{{"documents", text}}).text();
//
// Values passing between stages are RunValues: a plain Json value (variables mapping, text,
// parsed result), a filled prompt (PromptValue) or a chat message (a model's reply).
#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "corvantis/common/export.hpp"
#include "corvantis/common/json.hpp"
#include "corvantis/core/messages.hpp"

namespace corvantis::core {

// A filled prompt: one text (from a PromptTemplate) or a list of chat messages (from a
// ChatPromptTemplate).
class CORVANTIS_API PromptValue {
 public:
  explicit PromptValue(std::string text);
  explicit PromptValue(std::vector<Message> messages);

  bool is_text() const { return std::holds_alternative<std::string>(v_); }
  // The prompt as one text; a message list is written one "Role: text" line per message
  // (System, Human, AI, Tool).
  std::string to_string() const;
  // The prompt as messages; a text prompt is one HumanMessage.
  std::vector<Message> to_messages() const;

 private:
  std::variant<std::string, std::vector<Message>> v_;
};

class CORVANTIS_API RunValue {
 public:
  RunValue(Json v);              // NOLINT: implicit by design
  RunValue(const char* text);    // NOLINT
  RunValue(std::string text);    // NOLINT
  RunValue(PromptValue prompt);  // NOLINT
  RunValue(Message message);     // NOLINT
  RunValue(AIMessage message);   // NOLINT

  bool is_json() const { return std::holds_alternative<Json>(v_); }
  bool is_prompt() const { return std::holds_alternative<PromptValue>(v_); }
  bool is_message() const { return std::holds_alternative<Message>(v_); }

  // TypeError when the value is of another kind.
  const Json& json() const;
  const PromptValue& prompt() const;
  const Message& message() const;

  // Text of the value: a Json text itself, a message's text, a prompt's to_string(); any other
  // Json value as compact JSON.
  std::string text() const;

 private:
  std::variant<Json, PromptValue, Message> v_;
};

class CORVANTIS_API Runnable : public std::enable_shared_from_this<Runnable> {
 public:
  virtual ~Runnable();

  // One value in, one value out, with the run configuration (RunConfig mapping).
  virtual RunValue run(const RunValue& input, const Json& config) const = 0;

  RunValue invoke(const RunValue& input) const;
  RunValue invoke(const RunValue& input, const Json& config) const;
  // One result per input, in order; the first failure reaches the caller.
  std::vector<RunValue> batch(const std::vector<RunValue>& inputs, const Json& config) const;

  // Short name for display and errors.
  virtual std::string runnable_name() const;
};

using RunnablePtr = std::shared_ptr<const Runnable>;

// Stages run one after another; each gets the previous stage's result.
class CORVANTIS_API RunnableSequence : public Runnable {
 public:
  explicit RunnableSequence(std::vector<RunnablePtr> steps);
  ~RunnableSequence() override;
  RunValue run(const RunValue& input, const Json& config) const override;
  std::string runnable_name() const override;
  const std::vector<RunnablePtr>& steps() const { return steps_; }

 private:
  std::vector<RunnablePtr> steps_;
};

// A function as a stage.
class CORVANTIS_API RunnableLambda : public Runnable {
 public:
  using Func = std::function<RunValue(const RunValue& input, const Json& config)>;
  explicit RunnableLambda(Func f, std::string name = "RunnableLambda");
  ~RunnableLambda() override;
  RunValue run(const RunValue& input, const Json& config) const override;
  std::string runnable_name() const override;

 private:
  Func f_;
  std::string name_;
};

// Chains two stages (sequences are flattened). Null stages are refused with ValueError.
CORVANTIS_API std::shared_ptr<RunnableSequence> pipe(RunnablePtr a, RunnablePtr b);

template <class A, class B>
  requires std::derived_from<A, Runnable> && std::derived_from<B, Runnable>
std::shared_ptr<RunnableSequence> operator|(std::shared_ptr<A> a, std::shared_ptr<B> b) {
  return pipe(RunnablePtr(std::move(a)), RunnablePtr(std::move(b)));
}

}  // namespace corvantis::core
