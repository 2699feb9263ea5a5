#pragma once
// Fake Gemini service (testing only): POST /v1beta/models/<model>:generateContent answered from a
// script (fake_server.hpp documents the script format). The key is read from the
// x-goog-api-key header. base_url() is what a client takes as its Gemini base URL.
//
// Request parts understood: "contents" [{"role": "user"|"model", "parts": [{"text"} |
// {"functionCall"} | {"functionResponse"}]}] (a user turn made only of function responses counts
// as the role "tool", "model" as "assistant"), "systemInstruction" {"parts": [{"text"}]} (a
// "system" message), "tools" [{"functionDeclarations": [{"name", ...}]}].
//
// Answer: {"candidates": [{"content": {"role": "model", "parts": [{"text"} or
//   {"functionCall": {"name", "args"}} ...]}, "finishReason": "STOP", "index": 0}],
//   "usageMetadata": {"promptTokenCount", "candidatesTokenCount", "totalTokenCount"},
//   "modelVersion": <model>}
// An error reply renders as {"error": {"code", "message": <body>, "status"}} unless the body is
// already JSON.
#include <string>
#include <vector>

#include "testing/fake_server.hpp"

namespace corvantis::testing {

class FakeGemini : public ChatFakeServer {
 public:
  FakeGemini();
  // "http://127.0.0.1:<port>/v1beta"
  std::string base_url() const { return url() + "/v1beta"; }
  std::vector<Json> generate_requests() const;
};

}  // namespace corvantis::testing
