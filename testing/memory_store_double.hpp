#pragma once
// An in-memory BackingStore for tests and benchmarks of the fact graph, and a provider that
// hands it out as the factory's default store.
//
//   auto store = std::make_shared<MemoryBackingStore>();
//   install_default_store("kg_memory", store);        // VectorStoreFactory::get_store() -> store
//   install_failing_provider("kg_broken", "down");    // get_store() throws utils::Error("down")
//
// The store keeps documents in insertion order, refuses an id it holds already with
// ValueError "Document ids already exist: [...]" (as the platform stores do), and ranks searches
// by the number of query words found in a document's text (ties in insertion order). A test can
// script the search results, make additions fail, and read every call.
#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "corvantis/stores/memory/types.hpp"
#include "corvantis/utils/memory_tools.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/utils/agent_config.hpp"
#include "corvantis/common/exceptions.hpp"
#include "corvantis/stores/vectorstores/base.hpp"
#include "corvantis/stores/vectorstores/factory.hpp"

namespace corvantis::kgraph::testing_double {

using core::Document;
using vectorstores::ScoredDocument;

class MemoryBackingStore : public vectorstores::BackingStore {
 public:
  struct SearchCall {
    std::string query;
    int k = 0;
    std::optional<Json> filter;
  };

  // Called with the documents before each addition; may throw to make the addition fail.
  void set_add_hook(std::function<void(const std::vector<Document>&)> hook) {
    std::lock_guard lock(mu_);
    add_hook_ = std::move(hook);
  }
  // Results every search returns unchanged (nullopt: rank the stored documents).
  void set_scripted_results(std::optional<std::vector<ScoredDocument>> results) {
    std::lock_guard lock(mu_);
    scripted_ = std::move(results);
  }

  std::vector<std::string> add_documents(const std::vector<Document>& documents,
                                         const vectorstores::StoreAddOptions& options) override {
    std::lock_guard lock(mu_);
    ++add_calls_;
    if (add_hook_) add_hook_(documents);
    std::vector<std::string> ids;
    for (size_t i = 0; i < documents.size(); ++i) {
      if (options.ids && i < options.ids->size()) ids.push_back((*options.ids)[i]);
      else if (documents[i].id) ids.push_back(*documents[i].id);
      else ids.push_back("doc-" + std::to_string(docs_.size() + i));
    }
    std::vector<std::string> existing;
    for (const auto& id : ids)
      if (find_locked(id)) existing.push_back(id);
    if (!existing.empty()) throw utils::ValueError("Document ids already exist: " + core::repr_list(existing));
    for (size_t i = 0; i < documents.size(); ++i) {
      Document d = documents[i];
      d.id = ids[i];
      index_[ids[i]] = docs_.size();
      docs_.push_back(std::move(d));
    }
    return ids;
  }

  std::vector<ScoredDocument> similarity_search_with_score(const std::string& query,
                                                           const vectorstores::StoreSearchOptions& options) override {
    std::lock_guard lock(mu_);
    searches_.push_back({query, options.k, options.filter});
    if (scripted_) return *scripted_;
    std::set<std::string> words;
    for (const auto& w : split_words(query)) words.insert(w);
    std::vector<ScoredDocument> scored;
    for (const auto& d : docs_) {
      if (options.filter && !agents::memory::filter_matches(*options.filter, d.metadata)) continue;
      double score = 0;
      for (const auto& w : split_words(d.page_content))
        if (words.count(w)) score += 1;
      scored.emplace_back(d, score);
    }
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (options.k >= 0 && scored.size() > static_cast<size_t>(options.k)) scored.resize(static_cast<size_t>(options.k));
    return scored;
  }

  std::vector<Document> get_by_ids(const std::vector<std::string>& ids) override {
    std::lock_guard lock(mu_);
    std::vector<Document> out;
    for (const auto& id : ids)
      if (const Document* d = find_locked(id)) out.push_back(*d);
    return out;
  }

  std::size_t delete_(const std::vector<std::string>& ids) override {
    std::lock_guard lock(mu_);
    std::size_t before = docs_.size();
    std::erase_if(docs_, [&](const Document& d) { return std::find(ids.begin(), ids.end(), *d.id) != ids.end(); });
    reindex_locked();
    return before - docs_.size();
  }

  std::string class_name() const override { return "MemoryBackingStore"; }

  // ---- What tests read.
  std::vector<Document> documents() const {
    std::lock_guard lock(mu_);
    return docs_;
  }
  std::vector<SearchCall> searches() const {
    std::lock_guard lock(mu_);
    return searches_;
  }
  int add_calls() const {
    std::lock_guard lock(mu_);
    return add_calls_;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return docs_.size();
  }
  void clear() {
    std::lock_guard lock(mu_);
    docs_.clear();
    index_.clear();
  }

 private:
  static std::vector<std::string> split_words(const std::string& text) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
      if (c == ' ' || c == '|' || c == '\t' || c == '\n') {
        if (!cur.empty()) out.push_back(std::move(cur));
        cur.clear();
      } else {
        cur += c;
      }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
  }
  const Document* find_locked(const std::string& id) const {
    auto it = index_.find(id);
    return it == index_.end() ? nullptr : &docs_[it->second];
  }
  void reindex_locked() {
    index_.clear();
    for (size_t i = 0; i < docs_.size(); ++i) index_[*docs_[i].id] = i;
  }

  mutable std::mutex mu_;
  std::vector<Document> docs_;
  std::unordered_map<std::string, size_t> index_;  // id -> position in docs_
  std::vector<SearchCall> searches_;
  std::function<void(const std::vector<Document>&)> add_hook_;
  std::optional<std::vector<ScoredDocument>> scripted_;
  int add_calls_ = 0;
};

// A provider whose default store is the given one, or whose get_store fails.
class FixedStoreProvider : public vectorstores::VectorStore {
 public:
  FixedStoreProvider(std::shared_ptr<vectorstores::BackingStore> store, std::string failure)
      : store_(std::move(store)), failure_(std::move(failure)) {}
  std::shared_ptr<vectorstores::BackingStore> get_store(const vectorstores::GetStoreOptions&) override {
    if (!failure_.empty()) throw utils::Error(failure_);
    return store_;
  }
  std::string class_name() const override { return "FixedStoreProvider"; }

 private:
  std::shared_ptr<vectorstores::BackingStore> store_;
  std::string failure_;
};

// Registers a provider under `name` and makes it the module configuration's provider, so that
// VectorStoreFactory::get_store() returns `store`.
inline void install_default_store(const std::string& name, std::shared_ptr<vectorstores::BackingStore> store) {
  vectorstores::VectorStoreFactory::register_provider(
      name, [store](const utils::AgentConfig&) { return std::make_shared<FixedStoreProvider>(store, ""); });
  utils::AgentConfig config;
  config.vector_store.provider = name;
  agents::tools::set_module_config(config);
}

// Registers a provider under `name` whose get_store throws utils::Error(message), and makes it
// the module configuration's provider.
inline void install_failing_provider(const std::string& name, const std::string& message) {
  vectorstores::VectorStoreFactory::register_provider(name, [message](const utils::AgentConfig&) {
    return std::make_shared<FixedStoreProvider>(nullptr, message);
  });
  utils::AgentConfig config;
  config.vector_store.provider = name;
  agents::tools::set_module_config(config);
}

}  // namespace corvantis::kgraph::testing_double
