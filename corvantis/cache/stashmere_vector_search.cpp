// corvantis.cache.stashmere, its vector wrapper: searches. The shadow index's own search and
// similarity_search through the query cache, the shadow index and the wrapped provider. The
// thread rules are in stashmere_vector.hpp.
#include "corvantis/cache/stashmere_vector.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "corvantis/stores/memory/types.hpp"
#include "corvantis/cache/stashmere.hpp"
#include "corvantis/cache/stashmere_vector_internal.hpp"
#include "corvantis/common/hashing.hpp"
#include "corvantis/common/textform.hpp"

namespace corvantis::cache {

namespace {

using core::Document;
using detail::logger;
using detail::meta_or_empty;
using detail::scope_repr;
using detail::text_form;

// Python-style slice result[:k].
template <class T>
void cut_to(std::vector<T>& v, int k) {
  if (k >= 0) {
    if (v.size() > static_cast<size_t>(k)) v.resize(static_cast<size_t>(k));
  } else {
    const size_t drop = static_cast<size_t>(-static_cast<long long>(k));
    v.resize(v.size() > drop ? v.size() - drop : 0);
  }
}

std::string doc_identity(const Document& d) {
  if (d.id && !d.id->empty()) return *d.id;
  if (d.metadata.is_object()) {
    auto it = d.metadata.find("__doc_id__");
    if (it != d.metadata.end() && core::truthy(*it)) return text_form(*it);
  }
  return CachingVectorProvider::det_id(d.page_content, d.metadata);
}

// A search's further options (SearchOptions::extra) are equality conditions on the metadata, as
// the providers apply them; an entry that cannot be tested on a document does not select it.
bool extra_matches(const Json& meta, const Json& extra) {
  if (!extra.is_object()) return true;
  for (auto it = extra.begin(); it != extra.end(); ++it) {
    try {
      if (!agents::memory::filter_matches(Json{{it.key(), it.value()}}, meta)) return false;
    } catch (const std::exception&) {
      utils::rethrow_if_cancelled(std::current_exception());
      return false;
    }
  }
  return true;
}

}  // namespace

std::vector<Document> CachingVectorProvider::local_search(const std::string& query, int k,
                                                          const std::vector<std::string>& scope, const Json& filt,
                                                          const Json& extra) {
  if (!emb_) {
    logger()->debug("_local_search: embeddings unavailable; returning empty");
    return {};
  }
  std::vector<float> q;
  try {
    q = emb_->embed_query(query);
  } catch (const std::exception& e) {
    utils::rethrow_if_cancelled(std::current_exception());
    core::log_exception(logger(), spdlog::level::warn, std::string("_local_search: query embedding failed: ") + e.what(),
                        e);
    return {};
  }
  std::vector<Document> hits;
  std::lock_guard lock(lock_);
  if (local_.empty()) {
    logger()->debug("_local_search: no local docs available");
    return {};
  }
  if (ann_enabled() && ann_index_ && ann_index_->size() > 0) {
    const std::int64_t n = std::min<std::int64_t>(static_cast<std::int64_t>(local_.size()),
                                                  std::max<std::int64_t>(10LL * k, 10));
    std::vector<std::int64_t> candidates;
    try {
      candidates = ann_index_->search(vectorstores::FlatIPIndex::normalized(q), n).ids;
    } catch (const std::exception&) {
      candidates.clear();
    }
    std::size_t used = 0;
    for (std::int64_t r : candidates) {
      if (r < 0) continue;
      ++used;
      if (r < static_cast<std::int64_t>(local_.size())) {
        const Document& d = *local_[static_cast<size_t>(r)].doc;
        const Json& meta = meta_or_empty(d);
        if (in_scope(meta, scope) && detail::filter_matches(meta, filt) && extra_matches(meta, extra))
          hits.push_back(d);
      }
      if (static_cast<std::int64_t>(hits.size()) >= k) break;
    }
    logger()->debug("_local_search: ann_candidates={}, hits={} for scope={}", used, hits.size(), scope_repr(scope));
    // Too few hits from candidates that left rows unseen: other scopes' documents may have taken
    // the places of the caller's own, so the scan below decides.
    if (static_cast<std::int64_t>(hits.size()) >= k || n >= static_cast<std::int64_t>(local_.size())) return hits;
    hits.clear();
  }
  // Scope and filter first, then ranking: other tenants' documents never hide the caller's own.
  double qn = 0;
  for (float x : q) qn += static_cast<double>(x) * x;
  qn = std::sqrt(qn);
  std::vector<std::pair<double, size_t>> passing;
  for (size_t i = 0; i < local_.size(); ++i) {
    const Document& d = *local_[i].doc;
    const Json& meta = meta_or_empty(d);
    if (!in_scope(meta, scope) || !detail::filter_matches(meta, filt) || !extra_matches(meta, extra)) continue;
    const auto& e = local_[i].emb;
    double dot = 0, en = 0;
    const size_t m = std::min(e.size(), q.size());
    for (size_t j = 0; j < m; ++j) dot += static_cast<double>(e[j]) * q[j];
    for (float x : e) en += static_cast<double>(x) * x;
    passing.emplace_back(dot / (std::sqrt(en) * qn + 1e-9), i);
  }
  std::stable_sort(passing.begin(), passing.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  const size_t t = static_cast<size_t>(std::max(1, std::min(k, 10)));
  for (size_t i = 0; i < passing.size() && i < t; ++i) hits.push_back(*local_[passing[i].second].doc);
  logger()->debug("_local_search: evaluated={}, candidate_idxs={}, hits={} for scope={}", local_.size(),
                  std::min(t, passing.size()), hits.size(), scope_repr(scope));
  return hits;
}
std::vector<Document> CachingVectorProvider::similarity_search(const std::string& query,
                                                               const vectorstores::SearchOptions& options) {
  // The wrapper's own default: a search that omits k asks for 5.
  const int k = options.k.value_or(5);
  if (logger()->should_log(spdlog::level::debug)) {
    std::vector<std::string> keys;
    if (options.org_id) keys.push_back("org_id");
    if (options.filter) keys.push_back("filter");
    if (options.where) keys.push_back("where");
    if (options.caller_role_level) keys.push_back("caller_role_level");
    if (options.user_id) keys.push_back("user_id");
    if (options.extra.is_object())
      for (auto it = options.extra.begin(); it != options.extra.end(); ++it) keys.push_back(it.key());
    logger()->debug("similarity_search: query_len={}, k={}, kwargs_keys={}", core::utf8_length(query), k,
                    core::repr_list(keys));
  }
  const std::vector<std::string> scope = scope_from_options(options);
  const Json filt = options.filter && core::truthy(*options.filter) ? *options.filter
                    : options.where                                   ? *options.where
                                                                      : Json();
  if (logger()->should_log(spdlog::level::info)) {
    logger()->info("similarity_search: scope org={} user={} role={} provider={} where={}",
                   options.org_id.value_or("None"), options.user_id.value_or("None"),
                   options.caller_role_level ? std::to_string(*options.caller_role_level) : "None",
                   remote_->class_name(), core::py_repr(filt));
  }
  const std::string fkey = core::truthy(filt) ? core::json_dumps(filt, {.sort_keys = true, .compact = true}) : "";
  Json key = Json::array({scope[0], scope[1], scope[2], query, k, fkey});
  // Further options narrow the search as conditions: a search with other ones is another search.
  const Json extra = options.extra.is_object() ? options.extra : Json::object();
  if (!extra.empty()) key.push_back(core::json_dumps(extra, {.sort_keys = true, .compact = true}));
  // The query appears in debug lines by a short hash only, made when such a line is written.
  const bool debug = logger()->should_log(spdlog::level::debug);
  auto qhash = [&] { return core::sha256_hex(query).substr(0, 8); };
  if (auto hit = qcache_->get(key)) {
    if (debug)
      logger()->debug("similarity_search: cache HIT for scope={} query_hash={} k={}; returning {} docs",
                      scope_repr(scope), qhash(), k, (*hit)->size());
    return **hit;
  }
  const std::uint64_t generation = qcache_->generation();
  std::vector<Document> result;
  std::set<std::string> seen;
  const auto local = local_search(query, k, scope, filt, extra);
  logger()->debug("similarity_search: local_hits={}", local.size());
  for (const auto& d : local)
    if (seen.insert(doc_identity(d)).second) result.push_back(d);
  std::vector<Document> remote_docs;
  try {
    vectorstores::SearchOptions forwarded = options;
    forwarded.k = k;
    remote_docs = remote_->similarity_search(query, forwarded);
    logger()->info("similarity_search: remote provider returned {} docs", remote_docs.size());
  } catch (const std::exception& e) {
    utils::rethrow_if_cancelled(std::current_exception());
    // Degraded: an outage of the store leaves this process's staged documents (what it wrote
    // is still found), and that result is cached like any other. No search the store must refuse
    // for its size is ever sent (the clients clamp k), so a failure here is the store's.
    core::log_exception(logger(), spdlog::level::warn,
                        "similarity_search: remote provider failed; continuing with local hits", e);
    remote_docs.clear();
  }
  for (const auto& d : remote_docs)
    if (seen.insert(doc_identity(d)).second) result.push_back(d);
  cut_to(result, k);
  // Not cached when an invalidation may have made it stale.
  const bool stored =
      qcache_->set_if_generation(key, std::make_shared<const std::vector<Document>>(result), generation);
  if (debug)
    logger()->debug("similarity_search: merged_results={}; cache {} for scope={} query_hash={}", result.size(),
                    stored ? "SET" : "not set", scope_repr(scope), qhash());
  return result;
}

std::vector<vectorstores::ScoredDocument> CachingVectorProvider::similarity_search_with_score(
    const std::string& query, const vectorstores::SearchOptions& options) {
  return remote_->similarity_search_with_score(query, options);
}

}  // namespace corvantis::cache
