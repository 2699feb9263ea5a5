#pragma once
// The command line shared by both modes of corvantis-chat-host: the identity of the request
// (user "1", thread "1", security level 1 unless given; no organisation means the settings'),
// the data directory, --show-steps, and the question from the remaining arguments or, when there
// are none, from standard input (its trailing line ends dropped). --hierarchical picks the mode
// and is passed over here.
#include <climits>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include "corvantis/common/program_args.hpp"
#include "corvantis/common/redaction.hpp"
#include "corvantis/utils/agent_config.hpp"

namespace corvantis::examples {

struct ChatHostArgs {
  std::string user = "1", thread = "1", org, data_dir, question;
  long long level = 1;
  bool show_steps = false;
};

// Fills `out` from `args`; the exit status to end with after --help or a bad command line,
// nullopt when the turn goes on. The caller decides what an empty question is.
inline std::optional<int> parse_chat_host_args(core::ProgramArgs& args, ChatHostArgs& out) {
  bool question_given = false;
  while (args.next()) {
    bool ok = true;
    if (args.is("--hierarchical")) continue;
    if (args.is("--user")) ok = args.nonempty_value(out.user);
    else if (args.is("--thread")) ok = args.nonempty_value(out.thread);
    else if (args.is("--org")) ok = args.nonempty_value(out.org);
    else if (args.is("--security-level")) ok = args.int_value(out.level, 0, INT_MAX);
    else if (args.is("--data-dir")) ok = args.nonempty_value(out.data_dir);
    else if (args.is("--show-steps")) out.show_steps = true;
    else if (args.is_help()) return args.help();
    else if (args.is_option()) return args.bad();
    else {
      out.question += (out.question.empty() ? "" : " ") + std::string(args.current());
      question_given = true;
    }
    if (!ok) return args.bad();
  }
  std::string& q = out.question;
  if (!question_given) q.assign(std::istreambuf_iterator<char>(std::cin), {});
  while (!q.empty() && (q.back() == '\n' || q.back() == '\r')) q.pop_back();
  return std::nullopt;
}

// The credentials of the settings, made known to the process before anything is printed (a client
// registers what it sends only when it first sends it, after the question line): the model's key,
// every configured API key, and the Milvus password, token (and the password of a "user:password"
// token) and the password of its URI.
inline void register_configured_secrets(const utils::AgentConfig& config) {
  core::register_secret(config.get_api_key(config.llm.provider));
  for (const auto& [provider, key] : config.api_keys) core::register_secret(key.get_secret_value());
  const utils::MilvusSettings& milvus = config.vector_store.milvus;
  if (milvus.password) core::register_secret(milvus.password->get_secret_value());
  if (milvus.token) {
    const std::string& token = milvus.token->get_secret_value();
    core::register_secret(token);
    if (const std::size_t colon = token.find(':'); colon != std::string::npos) core::register_secret(token.substr(colon + 1));
  }
  if (milvus.uri) {
    for (const std::string& secret : core::url_userinfo_secrets(*milvus.uri)) core::register_secret(secret);
  }
}

}  // namespace corvantis::examples
