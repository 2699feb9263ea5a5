#pragma once
// A fake Milvus server speaking the RESTful API v2 (/v2/vectordb/...) on 127.0.0.1 with an
// ephemeral port. Collections live in memory and are searched by brute force. Filters are parsed
// with exactly the expression grammar the Milvus provider produces; anything else is refused with
// an error answer, so tests that go through the fake also check the provider's expressions.
//
//   corvantis::testing::FakeMilvusServer server({.token = "root:Milvus"});
//   server.start();             // FakeHttpServer::start(port = 0)
//   ... connect to server.uri() ...
//   server.requests();          // what was received, in order (RecordedRequest)
//   server.inject_failure({.path = "/v2/vectordb/entities/search", .code = 65535, .message = "boom"});
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvantis/common/json.hpp"
#include "testing/fake_server.hpp"

namespace corvantis::testing {

// One node of a parsed filter expression.
struct MilvusFilterNode {
  enum class Kind { And, Or, Not, Compare };
  Kind kind = Kind::Compare;
  std::vector<MilvusFilterNode> children;  // And/Or: two or more; Not: one
  std::string field;                       // Compare: "id", "pk", "text" or "metadata"
  std::string key;                         // Compare on metadata: the JSON key
  std::string op;                          // "==", "!=", ">", ">=", "<", "<=", "in"
  Json operand;                            // the literal
};

// Parses a filter expression; throws std::invalid_argument with the position on anything outside
// the grammar (including literals not written in their canonical JSON form). The empty text is
// not an expression; callers treat it as "no filter" before parsing.
MilvusFilterNode parse_milvus_filter(std::string_view expr);

// Evaluates a parsed filter on one entity {"id", "text", "metadata", ...} the way Milvus evaluates
// JSON keys, not the way a client might assume:
// - a missing key, or a value of another type than the literal, makes "==", "in" and the ordering
//   comparisons false and "!=" true; integers and reals are both numbers and compare by value,
//   while a boolean is not a number and a text holding digits is not a number either;
// - ordering compares numbers with numbers and texts with texts only;
// - "not" is plain negation, so "not (metadata["k"] > 2)" holds for a missing or textual "k";
// - "in" with an operand that is not a list matches nothing.
bool evaluate_milvus_filter(const MilvusFilterNode& node, const Json& entity);

// Built on the project's common fake-server machinery (fake_server.hpp): requests are recorded
// (requests(), with the Authorization header and the JSON body), TCP_NODELAY is on, and stop()
// ends kept-alive connections at once.
class FakeMilvusServer : public FakeHttpServer {
 public:
  struct Options {
    // Accepted bearer credential ("token" or "user:password"); empty: no authentication.
    std::string token = {};
  };

  // An answer the server gives instead of handling the next `times` requests to `path`
  // ("" matches every path). With http_status other than 200 the body is `message` as plain text;
  // otherwise the body is {"code": code, "message": message}.
  struct Failure {
    std::string path = {};
    int http_status = 200;
    int code = 65535;
    std::string message = "injected failure";
    int times = 1;
    // The answer comes only after this long (or when the server stops): a silent server.
    int hold_ms = 0;
  };

  FakeMilvusServer();
  explicit FakeMilvusServer(Options options);
  ~FakeMilvusServer() override;

  std::string uri() const { return url(); }  // "http://127.0.0.1:<port>"
  std::vector<std::string> request_paths() const;
  // The collections requests named ("collectionName" of their bodies), each once, sorted: what a
  // client opened or asked about, created or not.
  std::vector<std::string> collections_named() const;

  void inject_failure(Failure failure);
  // Every answer is delayed by this long (for time-out tests).
  void set_delay(std::chrono::milliseconds delay);

  // Inspection of the in-memory collections.
  bool has_collection(const std::string& name) const;
  std::vector<std::string> collection_names() const;
  size_t entity_count(const std::string& name) const;
  std::optional<Json> entity(const std::string& name, const std::string& id) const;  // without vector
  std::optional<Json> describe(const std::string& name) const;                         // describe answer data

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace corvantis::testing
