#pragma once
// The abstract base class of the system's agents (the supervisor orchestrator, the hierarchical
// multi-agent orchestrator). It gives every agent a logger named after its concrete class and a
// mapping of API information, writes one line when an agent is constructed, renders an agent as
// text with the values of its API information masked, and declares the two operations every agent
// supplies: run_task (one task) and chat (one turn of a conversation).
//
//   class MyAgent : public Actorshell {
//    public:
//     MyAgent() : Actorshell("MyAgent") {}          // logs "MyAgent initialized with API info: {}"
//     AgentResult run_task(const Json& task, const RunTaskOptions& options) override;
//     AgentResult chat(const Json& messages, const ChatOptions& options) override;
//   };
//
// A class that lacks either operation stays abstract and cannot be instantiated.
#include <memory>
#include <optional>
#include <string>

#include "corvantis/common/export.hpp"
#include "corvantis/common/json.hpp"
#include "corvantis/common/logging.hpp"
#include "corvantis/common/exceptions.hpp"

namespace corvantis {
class CancellationToken;
}
namespace corvantis::core {
class Checkpointer;
}

namespace corvantis::agents {

// Raised by an operation that a subclass must supply when the base one is reached.
class CORVANTIS_API NotImplementedError : public utils::Error {
 public:
  using utils::Error::Error;
  ~NotImplementedError() override;
};

// What an agent operation returns: the reply text (absent when the operation returns nothing,
// as the base chat does) and, when the caller asked for it with `additional` and the agent
// supplies it, the full output of the run that produced the reply.
struct AgentResult {
  std::optional<std::string> reply = std::nullopt;
  std::optional<Json> output = std::nullopt;
};

// Arguments of run_task beyond the task. Each agent reads what it defines and ignores the rest.
struct RunTaskOptions {
  Json args = Json::array();     // further positional arguments
  Json kwargs = Json::object();  // named options given as plain values ("additional", "use_memory", ...)
  // The caller's run configuration mapping (RunConfig), shared with the caller, not copied; an
  // agent may add missing entries to it. Null: none given.
  Json* config = nullptr;
  std::shared_ptr<core::Checkpointer> checkpointer = nullptr;
  std::shared_ptr<const CancellationToken> cancel_token = nullptr;
};

// Arguments of chat beyond the messages.
struct ChatOptions {
  // The caller's run configuration mapping (RunConfig) carrying the request identity; shared with
  // the caller, not copied. Null: none given.
  Json* config = nullptr;
  // Ask for the full output of the run besides the reply (where the agent supplies it).
  bool additional = false;
  std::shared_ptr<core::Checkpointer> checkpointer = nullptr;
  std::shared_ptr<const CancellationToken> cancel_token = nullptr;
  Json extra = Json::object();  // further named options an agent defines for itself
};

class CORVANTIS_API Actorshell {
 public:
  virtual ~Actorshell();
  Actorshell(const Actorshell&) = delete;
  Actorshell& operator=(const Actorshell&) = delete;

  // Carries out one task and returns its result. The base body throws NotImplementedError
  // "Subclasses must implement the run_task method."; an implementation may call it only to
  // reach that error.
  virtual AgentResult run_task(const Json& task, const RunTaskOptions& options) = 0;

  // Answers one turn. `messages`: a list of {"role", "content"} mappings, the conversation so
  // far. The base body checks that `messages` is a list and the configuration a mapping or none
  // (TypeError otherwise), does nothing and returns nothing (an AgentResult without reply).
  virtual AgentResult chat(const Json& messages, const ChatOptions& options) = 0;

  // "<Class>(api_info=<masked api_info>)", e.g. "Orchestrator(api_info={})".
  std::string str() const;

  // The logger named exactly after the concrete class ("Orchestrator").
  const core::Logger& logger() const { return logger_; }
  // The API information: the caller's own mapping when it gave a non-empty one (changes the caller
  // makes later are visible here), otherwise a new empty mapping of this agent.
  const std::shared_ptr<Json>& api_info() const { return api_info_; }
  const std::string& class_name() const { return class_name_; }

  // The text form of a mapping with every value shown as *** (keys only), "{}" when empty.
  static std::string masked(const Json& api_info);

 protected:
  // `class_name`: the concrete class's own name, without namespaces; it names the logger.
  // `api_info`: none (a null pointer or a null value) or a mapping; anything else is refused with
  // TypeError before any field is set or anything is logged.
  explicit Actorshell(std::string class_name, std::shared_ptr<Json> api_info = nullptr);

 private:
  std::string class_name_;
  core::Logger logger_;
  std::shared_ptr<Json> api_info_;
};

}  // namespace corvantis::agents
