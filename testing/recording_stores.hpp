#pragma once
// Recording stand-ins for the vector-store and fact-graph interfaces: every call is kept with its
// options as a plain mapping, searches answer from a script, and a test can make writes fail.
// Used where a test asserts what reaches the layer below (the options a memory tier sends through
// the caching layer).
//
//   auto provider = std::make_shared<RecordingProvider>();
//   provider->scored = {{Document{"a", {{"user_id", "u1"}}}, 0.5}};
//   install_recording_provider("recording", provider);   // the factory's provider for "recording"
//   auto graph = std::make_shared<RecordingGraph>();
//   install_recording_graph(graph);                      // the graph factory's "duckdb_sqlite"
//
// Thread-safe: the caching layer calls in from its flush threads.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvantis/core/document.hpp"
#include "corvantis/common/hashing.hpp"
#include "corvantis/common/json.hpp"
#include "corvantis/stores/kgraph/base.hpp"
#include "corvantis/stores/kgraph/factory.hpp"
#include "corvantis/stores/vectorstores/base.hpp"
#include "corvantis/stores/vectorstores/factory.hpp"

namespace corvantis::testing {

struct RecordedCall {
  std::string op;     // "add_documents", "similarity_search", "similarity_search_with_score", "delete",
                      // "upsert_fact", "search"
  std::string query;  // searches; the subject for upsert_fact
  Json options;       // the options as a mapping (absent options are left out)
  std::vector<core::Document> docs;  // add_documents
};

// The calls a recording store has seen, safe to use from several threads.
class CallLog {
 public:
  void add(RecordedCall call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  // The calls of operation `op` in order (every call for "").
  std::vector<RecordedCall> calls(const std::string& op = "") const {
    std::lock_guard lock(mu_);
    std::vector<RecordedCall> out;
    for (const auto& c : calls_)
      if (op.empty() || c.op == op) out.push_back(c);
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<RecordedCall> calls_;
};

inline Json options_json(const vectorstores::SearchOptions& o) {
  Json j = Json::object();
  j["k"] = static_cast<int>(o.k);
  if (o.org_id) j["org_id"] = *o.org_id;
  if (o.filter) j["filter"] = *o.filter;
  if (o.where) j["where"] = *o.where;
  if (o.caller_role_level) j["caller_role_level"] = *o.caller_role_level;
  if (o.user_id) j["user_id"] = *o.user_id;
  if (o.extra.is_object() && !o.extra.empty()) j["extra"] = o.extra;
  return j;
}

inline Json options_json(const vectorstores::AddDocumentsOptions& o) {
  Json j = Json::object();
  if (o.ids) j["ids"] = *o.ids;
  j["allow_update"] = static_cast<bool>(o.allow_update);
  if (o.org_id) j["org_id"] = *o.org_id;
  if (o.extra.is_object() && !o.extra.empty()) j["extra"] = o.extra;
  return j;
}

class RecordingProvider : public vectorstores::VectorStore {
 public:
  // Scripted answers: searches return `scored` (cut to k); similarity_search drops the scores.
  std::vector<vectorstores::ScoredDocument> scored;
  // What scores_are_distances() says.
  bool distances = false;
  // When set, add_documents calls it first (throw to make the write fail).
  std::function<void(const std::vector<core::Document>&)> on_add;

  std::shared_ptr<vectorstores::BackingStore> get_store(const vectorstores::GetStoreOptions&) override {
    return nullptr;
  }

  std::vector<std::string> add_documents(const std::vector<core::Document>& documents,
                                         const vectorstores::AddDocumentsOptions& options) override {
    log_.add({"add_documents", "", options_json(options), documents});
    if (on_add) on_add(documents);
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < documents.size(); ++i)
      ids.push_back(options.ids && i < options.ids->size() ? (*options.ids)[i] : documents[i].id.value_or(""));
    return ids;
  }

  std::vector<core::Document> similarity_search(const std::string& query,
                                                const vectorstores::SearchOptions& options) override {
    record("similarity_search", query, options);
    std::vector<core::Document> out;
    for (const auto& [doc, score] : cut(options.k)) out.push_back(doc);
    return out;
  }

  std::vector<vectorstores::ScoredDocument> similarity_search_with_score(
      const std::string& query, const vectorstores::SearchOptions& options) override {
    record("similarity_search_with_score", query, options);
    return cut(options.k);
  }

  std::size_t delete_(const vectorstores::DeleteOptions& options) override {
    Json recorded{{"ids", options.ids}};
    if (options.filter) recorded["filter"] = *options.filter;
    log_.add({"delete", "", std::move(recorded), {}});
    return 0;
  }

  bool scores_are_distances() const override { return distances; }
  std::string class_name() const override { return "RecordingProvider"; }

  std::vector<RecordedCall> calls(const std::string& op = "") const { return log_.calls(op); }
  void clear() { log_.clear(); }

 private:
  void record(const char* op, const std::string& query, const vectorstores::SearchOptions& options) {
    log_.add({op, query, options_json(options), {}});
  }
  std::vector<vectorstores::ScoredDocument> cut(int k) const {
    std::vector<vectorstores::ScoredDocument> out = scored;
    if (k >= 0 && out.size() > static_cast<std::size_t>(k)) out.resize(static_cast<std::size_t>(k));
    return out;
  }

  CallLog log_;
};

class RecordingGraph : public kgraph::KGraphBase {
 public:
  // Scripted answer of search.
  std::vector<Json> hits;

  std::string upsert_fact(const std::string& subject, const std::string& predicate, const std::string& obj,
                          const Json& metadata) override {
    log_.add({"upsert_fact", subject, Json{{"predicate", predicate}, {"object", obj}, {"metadata", metadata}}, {}});
    return core::sha256_hex(subject + "|" + predicate + "|" + obj);
  }
  std::vector<Json> search(const std::string& query, const kgraph::KGraphSearchOptions& options) override {
    Json j = Json::object();
    if (options.user_id) j["user_id"] = *options.user_id;
    if (options.org_id) j["org_id"] = *options.org_id;
    j["k"] = options.k;
    log_.add({"search", query, j, {}});
    return hits;
  }
  std::vector<Json> get_neighbours(const std::string&, const kgraph::NeighbourOptions&) override { return {}; }
  void purge_expired(const kgraph::PurgeOptions&) override {}
  std::int64_t delete_context(const kgraph::DeleteContextOptions&) override { return 0; }
  std::vector<Json> fetch_by_metadata(const kgraph::FetchByMetadataOptions&) override { return {}; }
  std::string class_name() const override { return "RecordingGraph"; }

  std::vector<RecordedCall> calls(const std::string& op = "") const { return log_.calls(op); }
  // The resolved configurations the graph factory asked for.
  std::vector<Json> configs() const {
    std::lock_guard lock(mu_);
    return configs_;
  }
  void note_config(const Json& config) {
    std::lock_guard lock(mu_);
    configs_.push_back(config);
  }

 private:
  CallLog log_;
  mutable std::mutex mu_;  // configs_
  std::vector<Json> configs_;
};

// Makes `provider` what VectorStoreFactory builds for the provider name `name`.
inline void install_recording_provider(const std::string& name, std::shared_ptr<RecordingProvider> provider) {
  vectorstores::VectorStoreFactory::register_provider(
      name, [provider](const utils::AgentConfig&) -> std::shared_ptr<vectorstores::VectorStore> { return provider; });
}

// Makes `graph` what the graph factory builds for the default backend, for every configuration
// (each resolved configuration is noted on the graph).
inline void install_recording_graph(std::shared_ptr<RecordingGraph> graph) {
  kgraph::KGraphFactory::register_backend(kgraph::kDefaultKGraphBackend,
                                          [graph](const Json& config) -> std::shared_ptr<kgraph::KGraphBase> {
                                            graph->note_config(config);
                                            return graph;
                                          });
}

}  // namespace corvantis::testing
