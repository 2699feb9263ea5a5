#pragma once
// Test fixture: an in-memory BackingStore (exact dot-product scores over a tiny bag-of-letters
// embedding) and a provider over it, used by the store tests and the plugin fixtures.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvantis/stores/memory/types.hpp"
#include "corvantis/utils/agent_config.hpp"
#include "corvantis/common/exceptions.hpp"
#include "corvantis/stores/vectorstores/base.hpp"

namespace corvantis::vectorstores::testdata {

inline std::vector<double> letters(const std::string& text) {
  std::vector<double> v(26, 0.0);
  for (char c : text) {
    if (std::isalpha(static_cast<unsigned char>(c))) v[std::tolower(static_cast<unsigned char>(c)) - 'a'] += 1.0;
  }
  double n = 0;
  for (double x : v) n += x * x;
  n = std::sqrt(n);
  if (n > 0) {
    for (double& x : v) x /= n;
  }
  return v;
}

class MemoryStore : public BackingStore {
 public:
  std::vector<std::string> add_documents(const std::vector<Document>& documents, const StoreAddOptions& options) override {
    std::lock_guard lock(mu_);
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < documents.size(); ++i) {
      std::string id = options.ids ? (*options.ids)[i] : documents[i].id.value_or("auto-" + std::to_string(next_++));
      if (docs_.count(id)) throw utils::ValueError("Document id already exists: " + id);
      Document d = documents[i];
      d.id = id;
      docs_[id] = d;
      order_.push_back(id);
      ids.push_back(id);
    }
    ++add_calls;
    return ids;
  }
  std::vector<ScoredDocument> similarity_search_with_score(const std::string& query,
                                                           const StoreSearchOptions& options) override {
    std::lock_guard lock(mu_);
    last_filter = options.filter;
    last_k = options.k;
    auto q = letters(query);
    std::vector<ScoredDocument> hits;
    for (const auto& id : order_) {
      const Document& d = docs_.at(id);
      if (options.filter && !agents::memory::filter_matches(*options.filter, d.metadata)) continue;
      auto v = letters(d.page_content);
      double s = 0;
      for (int i = 0; i < 26; ++i) s += q[i] * v[i];
      hits.emplace_back(d, s);
    }
    std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (static_cast<int>(hits.size()) > options.k) hits.resize(static_cast<std::size_t>(options.k));
    return hits;
  }
  std::vector<Document> get_by_ids(const std::vector<std::string>& ids) override {
    std::lock_guard lock(mu_);
    std::vector<Document> out;
    for (const auto& id : ids) {
      if (auto it = docs_.find(id); it != docs_.end()) out.push_back(it->second);
    }
    return out;
  }
  std::size_t delete_(const std::vector<std::string>& ids) override {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& id : ids) {
      if (docs_.erase(id)) {
        ++n;
        order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
      }
    }
    return n;
  }
  std::size_t size() {
    std::lock_guard lock(mu_);
    return docs_.size();
  }

  int add_calls = 0;
  std::optional<SearchFilter> last_filter;
  int last_k = 0;

 private:
  std::mutex mu_;
  std::map<std::string, Document> docs_;
  std::vector<std::string> order_;
  int next_ = 0;
};

// A provider with one MemoryStore per organisation key ("global" for none).
class MemoryProvider : public VectorStore {
 public:
  explicit MemoryProvider(utils::AgentConfig config = {}, Json options = Json::object())
      : VectorStore(std::move(options)), config(std::move(config)) {}
  std::shared_ptr<BackingStore> get_store(const GetStoreOptions& options) override {
    std::string key = options.org_id && !options.org_id->empty() ? *options.org_id : "global";
    std::lock_guard lock(mu_);
    auto& s = stores_[key];
    if (!s) s = std::make_shared<MemoryStore>();
    return s;
  }
  std::shared_ptr<MemoryStore> store(const std::string& key) {
    return std::static_pointer_cast<MemoryStore>(get_store({.org_id = key}));
  }
  std::optional<std::size_t> cached_store_count() const override {
    std::lock_guard lock(mu_);
    return stores_.size();
  }
  utils::AgentConfig config;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<MemoryStore>> stores_;
};

}  // namespace corvantis::vectorstores::testdata
