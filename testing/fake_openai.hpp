#pragma once
// Fake OpenAI-compatible service (testing only): POST /v1/chat/completions answered from a script
// (fake_server.hpp documents the script format), POST /v1/embeddings with deterministic vectors.
// The same routes also answer without the "/v1" prefix. base_url() is what a client takes as its
// OpenAI base URL (OPENAI_BASE_URL).
//
// Chat answer: {"id": "chatcmpl-fake-N", "object": "chat.completion", "created": <unix time>,
//   "model": <requested model>, "choices": [{"index": 0, "message": {"role": "assistant",
//   "content": <text or null when tool calls>, "tool_calls": [{"id", "type": "function",
//   "function": {"name", "arguments": <JSON text>}}]}, "finish_reason": "stop" | "tool_calls"}],
//   "usage": {"prompt_tokens", "completion_tokens", "total_tokens"}}
//
// Embeddings: "input" is a text or a list of texts; each vector has the script's "embeddings.dim"
// (default 8) components, or the request's "dimensions" when given. Component i is b_i / 127.5 - 1
// where b is the byte stream SHA-256(text), SHA-256(text + "#1"), SHA-256(text + "#2"), ...; the
// vector is then scaled to unit length. Equal texts give equal vectors.
#include <string>
#include <vector>

#include "testing/fake_server.hpp"

namespace corvantis::testing {

class FakeOpenAI : public ChatFakeServer {
 public:
  FakeOpenAI();
  // "http://127.0.0.1:<port>/v1"
  std::string base_url() const { return url() + "/v1"; }
  // Recorded chat-completion requests only (bodies parsed).
  std::vector<Json> chat_requests() const;
  // The vector the fake answers for `text` at `dim` components.
  static std::vector<double> embedding_for(const std::string& text, int dim);
};

}  // namespace corvantis::testing
