#pragma once
// The prompt factory: the process-wide store of base prompts per exact (user, organisation,
// model type). A prompt is a fixed value or a builder that makes the text from stored options;
// a combination with nothing set resolves to the supervisor's default prompt.
//
//   auto& prompts = Cuemill::instance();
//   prompts.update_prompt("u1", "acme", "openai", Json("You are Acme's assistant."));
//   prompts.update_prompt("u2", "acme", "openai", [](const Json& o) { return Json("Hi " + o["who"].get<std::string>()); },
//                         Json{{"who", "Ann"}});
//   std::optional<std::string> p = prompts.get_prompt("u1", "acme", "openai");
//
// Keys are compared exactly (case, blanks and empty texts count). Entries are never removed; an
// update replaces the entry of its key. Updates and lookups may come from any thread; a builder
// runs on the calling thread, outside the store's lock, with a fresh copy of its options.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <variant>

#include "corvantis/common/export.hpp"
#include "corvantis/common/json.hpp"

namespace corvantis::agents {

class CORVANTIS_API Cuemill {
 public:
  // A prompt builder: called with the stored keyword options; returns a text or null.
  using Builder = std::function<Json(const Json& options)>;
  using Prompt = std::variant<Json, Builder>;

  // The shared factory (made on first use, lives until the process ends).
  static Cuemill& instance();

  Cuemill(const Cuemill&) = delete;
  Cuemill& operator=(const Cuemill&) = delete;

  // Stores `prompt` under the key. A builder is stored with `options` (a mapping of keyword
  // options, copied); a plain value is stored unchanged and `options` are dropped.
  void update_prompt(const std::string& user_id, const std::string& org_id, const std::string& llm_type,
                     Prompt prompt, const Json& options = Json::object());

  // The resolved prompt: the default supervisor prompt when nothing (or null) is stored; a stored
  // text as is; a builder's result (a text, or nullopt for null; TypeError for anything else;
  // what the builder throws reaches the caller); any other stored value in its text form.
  std::optional<std::string> get_prompt(const std::string& user_id, const std::string& org_id,
                                        const std::string& llm_type) const;

 private:
  Cuemill() = default;
  using Key = std::tuple<std::string, std::string, std::string>;
  struct Entry {
    Prompt prompt;
    Json options = Json::object();
  };
  mutable std::mutex mu_;
  std::map<Key, Entry> prompts_;
};

}  // namespace corvantis::agents
