#pragma once
// Fake Ollama server (testing only): POST /api/chat answered from a script (fake_server.hpp
// documents the script format), GET /api/tags listing the script's "models" (default
// ["gemma3:27b"]), GET / answering "Ollama is running". base_url() is what a client takes as
// its Ollama base URL.
//
// Chat answer (also when "stream" is true or absent: one NDJSON line holding the whole answer):
// {"model", "created_at", "message": {"role": "assistant", "content": <text>,
//   "tool_calls": [{"function": {"name", "arguments": {...}}}]}, "done": true,
//   "done_reason": "stop", "total_duration", "prompt_eval_count", "eval_count"}
// An error reply renders as {"error": <body>} unless the body is already JSON.
#include <string>
#include <vector>

#include "testing/fake_server.hpp"

namespace corvantis::testing {

class FakeOllama : public ChatFakeServer {
 public:
  FakeOllama();
  std::string base_url() const { return url(); }
  std::vector<Json> chat_requests() const;
};

}  // namespace corvantis::testing
