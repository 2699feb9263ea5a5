#pragma once
// Common machinery of the project's fake HTTP services (testing only).
//
// Every fake listens on 127.0.0.1 with an ephemeral port (or a given one), answers each request in
// the handler thread with TCP_NODELAY set (so Nagle's algorithm adds no latency), records every
// request (method, path, lower-cased headers, body, server-side handling time), and can be told
// to fail every request with a fixed status and body, or to never answer.
//
// Chat fakes (fake_openai.hpp, fake_ollama.hpp, fake_gemini.hpp) answer from a script of rules.
// Script format (JSON; the same for the three chat fakes, each renders the reply in its own wire
// format):
//
//   {
//     "rules": [                                   // tried in order; the first that matches answers
//       {"match": {                                // every condition given must hold
//          "last_message_contains": "weather",     //   substring of the last message's text
//          "any_message_contains": "Paris",        //   substring of any message's text
//          "system_contains": "You are",           //   substring of a system message / instruction
//          "last_role": "tool",                    //   role of the last message: system|user|assistant|tool
//          "has_tools": true,                      //   whether the request offers tools
//          "tool_name": "get_weather",             //   a tool of that name is offered
//          "model": "gpt-4.1"},                    //   the requested model, exactly
//        "reply": {...},                           // see below
//        "times": 1}                               // optional: the rule answers at most this often
//     ],
//     "default": {"content": "ok"},                // reply when no rule matches (this is the default)
//     "failure": {"status": 401, "body": "..."},   // optional: every chat/embedding request fails so
//     "required_key": "sk-test",                   // optional: other keys get 401 echoing the key sent
//     "embeddings": {"dim": 8},                    // OpenAI fake: embedding size (default 8)
//     "models": ["gemma3:27b"]                     // Ollama fake: names listed by GET /api/tags
//   }
//
// A reply is one of
//   {"content": "text"}                                       a plain answer
//   {"content": "", "tool_calls": [{"id": "call_1", "name": "get_weather",
//                                    "arguments": {"city": "Paris"}}]}   tool calls ("id" optional,
//                                                              "arguments" an object or a JSON text)
//   {"status": 500, "body": "text"}                           that status and body verbatim (a reply
//                                                              with "body" and no "status" answers 200)
//   {"hang": true}                                            no answer until the server stops
// plus optional "delay_ms": N (sleep before answering) and "finish_reason".
// In "content" and error bodies, "{last_message}" expands to the text of the last message and
// "{api_key}" to the key the request carried (Bearer token, x-goog-api-key or api-key header):
// that is how a test makes a service echo the key in its error body.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvantis/common/json.hpp"

namespace corvantis::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  std::chrono::microseconds handling_time{0};  // server-side time spent on the request
  int remote_port = 0;                          // client's port: equal ports mean one connection

  // First header value of that name (case-insensitive), or the empty text.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
  // The key the request carried: a Bearer token, x-goog-api-key, api-key or x-api-key.
  std::string api_key() const;
  // The body parsed as JSON (null when it is not JSON).
  Json json() const;
};

// The reply a chat fake answers with (see the script format above).
struct ChatTurn {
  std::string model;
  std::vector<std::pair<std::string, std::string>> messages;  // (role, text), roles normalised
  std::vector<std::string> tool_names;
  bool has_tools = false;
  std::string api_key;  // as the request carried it
};

// Thread-safe script of rules, shared by the chat fakes. (The script's "failure" and
// "required_key" entries are applied to the server by each fake's load_script.)
class ChatScript {
 public:
  ChatScript();
  // Replaces rules, default and settings with those of `script`.
  void load(const Json& script);
  void add_rule(const Json& match, const Json& reply, std::optional<int> times = std::nullopt);
  void set_default(const Json& reply);
  // The reply for a turn: the first matching rule that is not used up, else the default, with
  // placeholders expanded.
  Json reply_for(const ChatTurn& turn);
  // A setting of the loaded script ("embeddings", "models"), or null.
  Json setting(const std::string& key) const;

 private:
  struct Rule {
    Json match;
    Json reply;
    std::optional<int> remaining;
  };
  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  Json default_;
  Json settings_;
  int next_call_id_ = 0;
};

// A small HTTP server on 127.0.0.1 with recording. Subclasses add routes in `install_routes`.
class FakeHttpServer {
 public:
  FakeHttpServer();
  virtual ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // Starts listening (port 0: an ephemeral port) and waits until the server accepts requests.
  // After stop() it may start again; start(port()) restarts it at the same address, with the
  // state of the fake (collections, scripts, recorded requests) as it was.
  void start(int port = 0);
  // Releases requests held by "hang" and stops; idempotent. Called by the destructor.
  void stop();
  bool running() const;
  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;

  std::vector<RecordedRequest> requests() const;
  size_t request_count() const;
  void clear_requests();
  // Waits until at least `n` requests were recorded; false when `timeout` elapsed first.
  bool wait_for_requests(size_t n, std::chrono::milliseconds timeout) const;

  // Every request gets this answer (status, body with "{api_key}" expanded, Content-Type
  // application/json).
  void set_failure(int status, std::string body);
  void clear_failure();
  // Requests carrying another key (or none) get 401 with a body that echoes the key sent.
  void set_required_key(std::optional<std::string> key);
  // Applies a script's "failure" and "required_key" entries (absent entries clear them).
  void apply_script_settings(const Json& script);
  // Requests are held without answer until stop() (a server that never answers).
  void set_hang(bool on);

  // A plain route answering fixed text (for transport tests).
  using Handler = std::function<void(const RecordedRequest& request, int& status, std::string& body,
                                     std::string& content_type)>;
  void route(const std::string& method, const std::string& path_regex, Handler handler);

 protected:
  // Blocks the calling handler thread until stop() (used for "hang" replies).
  void hold_until_stopped();
  // Sleeps up to `ms`, returning early when the server stops.
  void sleep_unless_stopped(int ms);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// Base of the chat fakes: a server with a script.
class ChatFakeServer : public FakeHttpServer {
 public:
  // Stops before the script goes: handlers in flight use it. (Subclasses keep no state of their
  // own; one that does must stop in its own destructor too.)
  ~ChatFakeServer() override { stop(); }
  ChatScript& script() { return script_; }
  // Loads rules, default and settings, and applies "failure" and "required_key".
  void load_script(const Json& script);
  void load_script_file(const std::string& path);
  void add_rule(const Json& match, const Json& reply, std::optional<int> times = std::nullopt) {
    script_.add_rule(match, reply, times);
  }
  void set_default(const Json& reply) { script_.set_default(reply); }

 protected:
  // Carries out the non-content parts of a reply: "delay_ms", "hang", and an error "status" with
  // its "body". Returns true when the reply is a normal answer that the caller renders.
  bool play(const Json& reply, int& status, std::string& body);

 private:
  ChatScript script_;
};

// A listening socket that accepts connections (through the kernel backlog) and never reads or
// answers: every request to it waits until the client's time-out.
class SilentServer {
 public:
  SilentServer();  // listens on 127.0.0.1, ephemeral port
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  int port() const { return port_; }
  std::string url() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Shared main() of the standalone fake programs: "--port N" (default 0), "--script FILE";
// prints the port on the first line of standard output once listening and
// serves until SIGINT/SIGTERM or until standard input closes when "--stdin-lifetime" is given.
// Recorded requests are served at GET /__fake__/requests and cleared by DELETE on the same path.
// `load_script` receives the parsed script file.
int run_fake_program(FakeHttpServer& server, const std::function<void(const Json&)>& load_script, int argc,
                     char** argv, const char* program_name);

}  // namespace corvantis::testing
