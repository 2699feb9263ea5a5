// corvantis.cache.stashmere, its vector wrapper: CachingVectorProvider's initialisation, ids and
// scopes, the shadow index, additions, the batch flush of "VSFlush", searches and deletes. The
// thread rules are in stashmere_vector.hpp.
#include "corvantis/cache/stashmere_vector.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>

#include "corvantis/stores/memory/types.hpp"
#include "corvantis/cache/stashmere.hpp"
#include "corvantis/cache/stashmere_registry_internal.hpp"
#include "corvantis/common/hashing.hpp"
#include "corvantis/common/json_parse.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/net/http.hpp"
#include "corvantis/vectorstores/providers/embedding_clients.hpp"

namespace corvantis::cache {

namespace {

using core::Document;
using detail::logger;
using detail::PendingAdd;
using detail::text_form;

// A role level read as an integer: integers, booleans, finite reals (cut toward zero) and texts
// holding a whole number; nullopt for anything else.
std::optional<std::int64_t> role_int(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || std::fabs(d) > 9e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) {
    auto p = core::parse_int(v.get_ref<const std::string&>());
    if (p) return static_cast<std::int64_t>(*p);
  }
  return std::nullopt;
}

std::string scope_repr(const std::vector<std::string>& scope) {
  std::vector<Json> items(scope.begin(), scope.end());
  return core::repr_tuple(items);
}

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

const Json& meta_or_empty(const Document& d) {
  static const Json kEmpty = Json::object();
  return d.metadata.is_object() && !d.metadata.empty() ? d.metadata : kEmpty;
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

CachingVectorProvider::CachingVectorProvider(std::shared_ptr<vectorstores::VectorStore> remote)
    : remote_(std::move(remote)) {}
CachingVectorProvider::~CachingVectorProvider() = default;

std::shared_ptr<CachingVectorProvider> CachingVectorProvider::create(std::shared_ptr<vectorstores::VectorStore> remote,
                                                                     const CacheOptions& options) {
  if (!remote) throw utils::TypeError("remote_provider must be a provider object, got None");
  // Providers over one store (one index directory, one server's collections) share one wrapper:
  // one queue keeps their writes and deletes in order, one shadow copy answers both.
  const std::optional<std::string> identity = remote->store_identity();
  const std::string key = identity ? "store:" + *identity
                                   : "object:" + std::to_string(reinterpret_cast<std::uintptr_t>(remote.get()));
  bool made = false;
  auto wrapper = detail::registered_wrapper_for_store<CachingVectorProvider>(
      key, [&] { return new CachingVectorProvider(remote); }, &made);
  if (!made && wrapper->remote_ != remote)
    logger()->info("CachingVectorProvider: {} works on the store of an existing wrapper ({}); sharing its queue "
                   "and shadow index",
                   remote->class_name(), *identity);
  wrapper->initialize(options);
  return wrapper;
}

bool CachingVectorProvider::initialized() const {
  std::lock_guard lock(init_mu_);
  return initialized_;
}

namespace {
// The local shadow indexes' embedding, under its lock. Never destroyed: exit hooks may embed.
struct SharedEmbedding {
  std::mutex mu;
  std::shared_ptr<vectorstores::providers::Embedder> emb;
};
SharedEmbedding& shared_embedding_slot() {
  static SharedEmbedding* s = new SharedEmbedding();
  return *s;
}
}  // namespace

void CachingVectorProvider::_forget_shared_embedding() {
  SharedEmbedding& s = shared_embedding_slot();
  std::lock_guard lock(s.mu);
  s.emb.reset();
}

std::shared_ptr<vectorstores::providers::Embedder> CachingVectorProvider::shared_embedding() {
  SharedEmbedding& s = shared_embedding_slot();
  std::lock_guard lock(s.mu);
  std::shared_ptr<vectorstores::providers::Embedder>* emb = &s.emb;
  if (!*emb) {
    if (detail::use_hash_embeddings()) {
      *emb = std::make_shared<detail::HashEmbeddings>();
      logger()->debug("CachingVectorProvider: using hash embeddings for local shadow index");
    } else {
      try {
        *emb = vectorstores::providers::make_openai_embeddings(std::nullopt);
        logger()->debug("CachingVectorProvider: OpenAIEmbeddings loaded for local shadow index");
      } catch (const std::exception& e) {
        utils::rethrow_if_cancelled(std::current_exception());
        *emb = std::make_shared<detail::HashEmbeddings>();
        logger()->warn("CachingVectorProvider: falling back to hash embeddings: {}", e.what());
      }
    }
  }
  return *emb;
}

void CachingVectorProvider::initialize(const CacheOptions& options) {
  std::lock_guard lock(init_mu_);
  if (initialized_) return;
  if (remote_->supports_verify_connectivity()) remote_->verify_connectivity("");  // no organisation: the shared collection
  const std::string dir = detail::wrapper_cache_dir(options, "vs");
  cache_dir_ = dir;
  logger()->info("CachingVectorProvider init: cache_dir={}, remote_provider={}", dir, remote_->class_name());
  emb_ = shared_embedding();

  local_enabled_ = !detail::env_flag("CV_CACHE_VS_LOCAL_DISABLE", "0");
  local_cap_ = detail::env_int("CV_CACHE_VS_LOCAL_CAP", "1000");
  {
    const std::string text = detail::env_text("CV_CACHE_VS_LOCAL_MAX_CHARS", "0");
    local_max_chars_ = core::parse_int(text.empty() ? "0" : text).value_or(0);
  }
  ann_backend_ = detail::env_choice("CV_CACHE_VS_LOCAL_INDEX", "linear");
  if (ann_backend_ == "faiss") logger()->debug("CachingVectorProvider: FAISS enabled for local shadow index");
  const std::string q_cap_text = detail::env_text("CV_CACHE_Q_CAP", "256");
  const std::string q_ttl_text = detail::env_text("CV_CACHE_Q_TTL", "30");
  logger()->debug("CachingVectorProvider config: local_cap={}, qcache_cap={}, qcache_ttl={}", local_cap_,
                  q_cap_text, q_ttl_text);
  const std::int64_t q_cap = detail::env_int("CV_CACHE_Q_CAP", "256");
  const std::int64_t q_ttl = detail::env_int("CV_CACHE_Q_TTL", "30");
  const detail::FlushSettings flush = detail::flush_settings("64");
  {
    std::lock_guard l(lock_);
    local_.clear();
    ann_index_.reset();
    ann_ids_.clear();
  }
  qcache_ = std::make_unique<detail::Lru<std::shared_ptr<const std::vector<Document>>>>(q_cap, q_ttl);
  CachingVectorProvider* self = this;
  flusher_ = std::make_shared<detail::FlushThread<PendingAdd>>(
      "VSFlush", [self](std::vector<PendingAdd> b) { self->flush_docs(std::move(b)); }, flush.interval_s,
      flush.batch_size);
  detail::launch_flush_thread(flusher_, flush.exit_wait_s);
  logger()->info("CachingVectorProvider: background flusher started for vector store");
  initialized_ = true;
}

// ---- ids and scopes

std::string CachingVectorProvider::det_id(const std::string& text, const Json& metadata) {
  std::string data = text;
  if (core::truthy(metadata)) data += core::json_dumps(metadata, {.sort_keys = true});
  return core::sha256_hex(data);
}

std::vector<std::string> CachingVectorProvider::scope_key(const Json& metadata) {
  std::vector<std::string> out;
  for (const char* k : {"org_id", "user_id", "role_level"}) {
    auto it = metadata.is_object() ? metadata.find(k) : metadata.end();
    out.push_back(metadata.is_object() && it != metadata.end() ? text_form(*it) : "");
  }
  return out;
}

std::vector<std::string> CachingVectorProvider::scope_from_options(const vectorstores::SearchOptions& o) {
  return {o.org_id.value_or(""), o.user_id.value_or(""),
          o.caller_role_level ? std::to_string(*o.caller_role_level) : ""};
}

bool CachingVectorProvider::in_scope(const Json& meta, const std::vector<std::string>& scope) {
  if (scope.size() != 3) throw utils::ValueError("scope must hold three items");
  auto field = [&](const char* k) -> std::optional<Json> {
    if (!meta.is_object()) return std::nullopt;
    auto it = meta.find(k);
    if (it == meta.end()) return std::nullopt;
    return *it;
  };
  auto text_of = [&](const char* k) {
    auto v = field(k);
    return v ? text_form(*v) : std::string();
  };
  if (!scope[0].empty() && text_of("org_id") != scope[0]) return false;
  if (!scope[1].empty() && text_of("user_id") != scope[1]) return false;
  if (!scope[2].empty()) {
    auto v = field("role_level");
    const std::optional<std::int64_t> doc = v ? role_int(*v) : std::optional<std::int64_t>(0);
    const std::optional<std::int64_t> caller = role_int(Json(scope[2]));
    if (!doc || !caller) return false;
    return *doc <= *caller;
  }
  return true;
}

std::size_t CachingVectorProvider::invalidate_for_new_doc(const std::vector<std::string>& scope,
                                                          std::int64_t doc_role) {
  if (scope.size() != 3) throw utils::ValueError("scope must hold three items");
  const std::string& org = scope[0];
  const std::string& user = scope[1];
  // A search that gave no organisation, user or role (an empty part of its key) may see the
  // document, and so may one whose role part does not read as a whole number: both are dropped.
  const std::size_t n = qcache_->invalidate_if([&](const Json& key) {
    if (!key.is_array() || key.size() < 5) return false;
    const std::string ko = text_form(key[0]);
    const std::string ku = text_form(key[1]);
    if (!ko.empty() && ko != org) return false;
    if (!ku.empty() && ku != user) return false;
    if (!core::truthy(key[2])) return true;
    auto caller = role_int(Json(text_form(key[2])));
    return !caller || *caller >= doc_role;
  });
  if (logger()->should_log(spdlog::level::debug))
    logger()->debug("cache invalidation: scope={}, doc_role={}, removed={}", scope_repr(scope), doc_role, n);
  return n;
}

// ---- shadow index

void CachingVectorProvider::rebuild_ann_locked() {
  if (!ann_enabled()) return;
  ann_ids_.clear();
  ann_index_.reset();
  if (local_.empty()) return;
  auto index = std::make_unique<vectorstores::FlatIPIndex>(static_cast<int>(local_.front().emb.size()));
  std::vector<float> data;
  std::vector<std::string> ids;
  for (const auto& e : local_) {
    auto v = vectorstores::FlatIPIndex::normalized(e.emb);
    data.insert(data.end(), v.begin(), v.end());
    ids.push_back(e.id);
  }
  index->add_batch(data);
  ann_index_ = std::move(index);
  ann_ids_ = std::move(ids);
}

void CachingVectorProvider::stage_local(const std::string& doc_id, std::shared_ptr<const Document> doc,
                                        const std::optional<std::string>& store, std::uint64_t seq, StageMode mode) {
  if (!local_enabled_ || local_cap_ <= 0) {
    logger()->debug("_stage_local: local shadow index disabled");
    return;
  }
  if (!emb_) {
    logger()->debug("_stage_local: embeddings unavailable; skipping local shadow index");
    return;
  }
  const std::size_t len = core::utf8_length(doc->page_content);
  if (local_max_chars_ != 0 && static_cast<std::int64_t>(len) > local_max_chars_) {
    logger()->debug("_stage_local: skipped large doc (len={} > max={})", len, local_max_chars_);
    return;
  }
  std::vector<float> v;
  try {
    v = emb_->embed_query(doc->page_content);
  } catch (const std::exception& e) {
    utils::rethrow_if_cancelled(std::current_exception());
    core::log_exception(logger(), spdlog::level::warn, "_stage_local: embedding failed; doc not staged locally", e);
    return;
  }
  std::size_t size;
  std::vector<Json> replaced;  // metadata of the copies this one replaces
  {
    std::lock_guard lock(lock_);
    // The shadow index does to a copy of the id what the store will do: an addition that may
    // not update leaves the staged copy (the store keeps its own), one that may replaces it.
    const auto same = [&](const LocalDoc& e) { return e.id == doc_id && e.store == store; };
    const bool present = std::any_of(local_.begin(), local_.end(), same);
    if (present && mode == StageMode::kNoUpdate) {
      logger()->debug("_stage_local: kept the staged copy of doc_id={} (no update allowed)", core::repr_string(doc_id));
      return;
    }
    if (present) {
      for (const auto& e : local_)
        if (same(e)) replaced.push_back(meta_or_empty(*e.doc));
      std::erase_if(local_, same);
    }
    local_.push_back(LocalDoc{doc_id, v, std::move(doc), store, seq, mode == StageMode::kNoUpdate});
    try {
      if (static_cast<std::int64_t>(local_.size()) > local_cap_) {
        local_.erase(local_.begin(), local_.end() - local_cap_);
        rebuild_ann_locked();
      } else if (present) {
        rebuild_ann_locked();
      } else if (ann_enabled()) {
        if (!ann_index_) ann_index_ = std::make_unique<vectorstores::FlatIPIndex>(static_cast<int>(v.size()));
        ann_index_->add(vectorstores::FlatIPIndex::normalized(v));
        ann_ids_.push_back(doc_id);
      }
    } catch (...) {
      // The index must stay row for row with the list: take the new entry out again (a trim
      // that already dropped old entries keeps that) and rebuild from what is left.
      if (!local_.empty() && local_.back().id == doc_id) local_.pop_back();
      try {
        rebuild_ann_locked();
      } catch (const std::exception&) {
        ann_index_.reset();
        ann_ids_.clear();
        local_.clear();
      }
      throw;
    }
    size = local_.size();
  }
  // Searches that saw a replaced copy (in its own scope) must not keep it.
  for (const Json& meta : replaced) invalidate_for_new_doc(scope_key(meta), role_int(meta.value("role_level", Json(0))).value_or(0));
  logger()->debug("_stage_local: staged doc_id={}; local_size={}/{}", core::repr_string(doc_id), size, local_cap_);
}

void CachingVectorProvider::settle_shadow(const std::vector<const PendingAdd*>& written,
                                          const std::vector<const PendingAdd*>& refused) {
  if (written.empty() && refused.empty()) return;
  std::set<std::uint64_t> refused_seqs, written_seqs, kept;
  for (const PendingAdd* r : refused) refused_seqs.insert(r->seq);
  for (const PendingAdd* r : written) written_seqs.insert(r->seq);
  std::vector<Json> stale;  // scopes whose cached searches the flush changed
  {
    std::lock_guard lock(lock_);
    std::size_t before = local_.size();
    for (const auto& e : local_)
      if (refused_seqs.count(e.seq)) stale.push_back(meta_or_empty(*e.doc));
    // A copy the store refused as a duplicate goes: readers now get the store's copy.
    std::erase_if(local_, [&](const LocalDoc& e) { return e.seq != 0 && refused_seqs.count(e.seq) != 0; });
    for (auto& e : local_) {
      if (written_seqs.count(e.seq)) e.tentative = false;
      kept.insert(e.seq);
    }
    if (local_.size() != before) rebuild_ann_locked();
  }
  // A written document the shadow index does not hold (over its capacity or length limit, or its
  // embedding failed) was missing from searches cached before the flush.
  for (const PendingAdd* r : written)
    if (!kept.count(r->seq)) stale.push_back(meta_or_empty(r->doc));
  for (const Json& meta : stale)
    invalidate_for_new_doc(scope_key(meta), role_int(meta.value("role_level", Json(0))).value_or(0));
}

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

std::vector<std::string> CachingVectorProvider::local_ids() const {
  std::lock_guard lock(lock_);
  std::vector<std::string> out;
  for (const auto& e : local_) out.push_back(e.id);
  return out;
}

std::size_t CachingVectorProvider::ann_rows() const {
  std::lock_guard lock(lock_);
  return ann_index_ ? ann_index_->size() : 0;
}

// ---- adding

std::vector<std::string> CachingVectorProvider::add_documents(const std::vector<Document>& documents,
                                                              const vectorstores::AddDocumentsOptions& options) {
  Json extra = options.extra.is_object() ? options.extra : Json::object();
  std::vector<std::string> extra_keys;
  if (options.org_id) extra_keys.push_back("org_id");
  for (auto it = extra.begin(); it != extra.end(); ++it) extra_keys.push_back(it.key());
  const bool ids_provided = options.ids && !options.ids->empty();
  // The wrapper's own default: an addition that omits allow_update may update.
  const bool allow_update = options.allow_update.value_or(true);
  logger()->info("add_documents: count={}, ids_provided={}, allow_update={}, extra_keys={}", documents.size(),
                 ids_provided ? "True" : "False", allow_update ? "True" : "False", core::repr_list(extra_keys));
  bool local_only = false;
  if (auto it = extra.find("local_only"); it != extra.end()) {
    local_only = core::truthy(*it);
    extra.erase(it);
  }
  // The organisation the documents are added for ("" is none).
  const std::optional<std::string> organisation =
      options.org_id && !options.org_id->empty() ? options.org_id : std::nullopt;
  // Every document is checked before any is staged or queued.
  std::vector<std::int64_t> roles;
  for (size_t i = 0; i < documents.size(); ++i) {
    if (ids_provided && i >= options.ids->size())
      throw utils::ValueError("add_documents: " + std::to_string(options.ids->size()) + " ids for " +
                              std::to_string(documents.size()) + " documents");
    const Json& meta = documents[i].metadata;
    if (!meta.is_null() && !meta.is_object())
      throw utils::TypeError("add_documents: metadata of document " + std::to_string(i) + " must be a mapping");
    // Nothing is queued that the store could not read back.
    if (core::json_depth(meta) > core::kMaxStoredValueDepth)
      core::check_storable_depth(meta, "add_documents: metadata of document " + std::to_string(i));
    // The organisation option places a document as its metadata would: one naming another
    // organisation is refused (the store would refuse it, or file it where no search of either
    // organisation finds it).
    if (organisation && meta.is_object()) {
      if (auto it = meta.find("org_id"); it != meta.end() && !it->is_null() &&
                                         !(it->is_string() && it->get_ref<const std::string&>() == *organisation))
        throw utils::ValueError("add_documents: document " + std::to_string(i) + " names organisation " +
                                core::py_repr(*it) + " but is added for organisation " +
                                core::repr_string(*organisation));
    }
    std::int64_t role = 0;
    if (meta.is_object()) {
      if (auto it = meta.find("role_level"); it != meta.end()) {
        auto r = role_int(*it);
        if (!r)
          throw utils::ValueError("add_documents: role_level of document " + std::to_string(i) +
                                  " is not an integer: " + core::py_repr(*it));
        role = *r;
      }
    }
    roles.push_back(role);
  }

  std::vector<std::string> result;
  for (size_t i = 0; i < documents.size(); ++i) {
    const Document& src = documents[i];
    std::optional<std::string> candidate = ids_provided ? std::optional<std::string>((*options.ids)[i]) : src.id;
    const Json meta0 = src.metadata.is_object() ? src.metadata : Json::object();
    const std::string id =
        candidate && !candidate->empty() ? *candidate : det_id(src.page_content, src.metadata.is_null() ? Json() : meta0);
    Document d = src;
    d.metadata = meta0;
    if (!d.metadata.contains("__doc_id__")) d.metadata["__doc_id__"] = id;
    // A document added for an organisation carries it, as the store files it: the shadow index,
    // the query cache's invalidations and the store then place it alike.
    if (organisation && (!d.metadata.contains("org_id") || d.metadata["org_id"].is_null()))
      d.metadata["org_id"] = *organisation;
    result.push_back(id);
    // A queued addition gets its place in the queue's order first, and counts as in flight (so a
    // delete of its id keeps a cancellation for it) until the flush is done with it.
    std::uint64_t seq = 0;
    if (!local_only) {
      std::lock_guard lock(inflight_mu_);
      seq = next_seq_.fetch_add(1) + 1;
      ++queued_[id];
    }
    try {
      stage_local(id, std::make_shared<const Document>(d), options.org_id, seq,
                  local_only     ? StageMode::kWritten
                  : allow_update ? StageMode::kUpdate
                                 : StageMode::kNoUpdate);
    } catch (...) {
      if (seq) finish_records({PendingAdd{d, id, allow_update, options.org_id, extra, seq}});
      throw;
    }
    const std::vector<std::string> scope = scope_key(d.metadata);
    const std::size_t evicted = invalidate_for_new_doc(scope, roles[i]);
    {
      std::lock_guard lock(doc_index_mu_);
      doc_index_[id] = ScopeRecord{scope[0], scope[1], roles[i]};
    }
    if (local_only) continue;
    PendingAdd rec{std::move(d), id, allow_update, options.org_id, extra, seq};
    flusher_->enqueue(std::move(rec));
    if (logger()->should_log(spdlog::level::debug))
      logger()->debug("add_documents: staged doc_id={}, scope={}, cache_invalidated={}", core::repr_string(id),
                      scope_repr(scope), evicted);
  }
  logger()->info("add_documents: staged={} docs; returning ids", result.size());
  return result;
}

// ---- batch flush

std::optional<std::string> CachingVectorProvider::save_path() const {
  // A wrapped provider with a local index (FAISS) saves where it loaded that index from: the
  // directory its own configuration names (whatever the module configuration says, or whether
  // there is one), so the next start loads what the cache wrote.
  if (auto own = remote_->local_index_path()) return own;
  return detail::get_faiss_index_path();
}

bool CachingVectorProvider::save_remote(const char* caller) {
  auto store = remote_->get_store({});
  const auto path = save_path();
  if (!store || !store->supports_save_local() || !path || path->empty()) return false;
  store->save_local(*path);
  logger()->debug("{}: persisted FAISS index to {}", caller, *path);
  return true;
}

bool CachingVectorProvider::persist_remote(const char* caller) {
  try {
    return save_remote(caller);
  } catch (const std::exception& e) {
    utils::rethrow_if_cancelled(std::current_exception());
    // The changes stay in the store: the next flush saves them again.
    core::log_exception(logger(), spdlog::level::warn, std::string(caller) + ": saving the FAISS index failed", e);
    request_save();
  }
  return false;
}

namespace {

// The refusal of ids the store holds already, as the stores word it.
bool is_duplicate_refusal(const std::exception& e) {
  return dynamic_cast<const utils::ValueError*>(&e) != nullptr &&
         std::string_view(e.what()).find("already exist") != std::string_view::npos;
}

}  // namespace

bool CachingVectorProvider::refused_for_good(const std::exception& e) {
  // A store refuses the arguments themselves (ValueError, TypeError: a document of another
  // organisation, a vector of another length, content the service calls invalid), or a service
  // answers 4xx to what was sent: sending it again changes nothing. Refused access, a missing
  // endpoint, time-outs, throttling and conflicts may pass; so may everything else.
  if (dynamic_cast<const utils::ValueError*>(&e) || dynamic_cast<const utils::TypeError*>(&e)) return true;
  if (const auto* http = dynamic_cast<const net::HttpError*>(&e)) {
    const long st = http->status();
    if (st >= 400 && st < 500 && st != 401 && st != 403 && st != 404 && st != 407 && st != 408 && st != 409 &&
        st != 425 && st != 429)
      return true;
  }
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    return refused_for_good(inner);
  } catch (...) {
  }
  return false;
}

namespace {
// The store an addition goes to (its organisation option) and its id.
std::string landed_key(const PendingAdd& r) { return (r.org_id ? "o:" + *r.org_id : std::string("-")) + '\x1f' + r.id; }
}  // namespace

void CachingVectorProvider::write_group(std::vector<PendingAdd*>& group, std::vector<std::string>& dropped,
                                        bool& wrote) {
  std::lock_guard lock(write_mu_);
  const bool allow_update = group.front()->allow_update;
  std::vector<const PendingAdd*> written, refused;
  // Additions deleted after they were queued are void; so is one older than an addition of the
  // same stored id that this batch has written already (a retry must not overwrite it).
  std::vector<PendingAdd*> live;
  for (PendingAdd* r : group) {
    if (voided_locked(*r)) {
      settled_[r->seq] = true;
      logger()->debug("_flush_docs: skipping doc_id={} deleted while queued", core::repr_string(r->id));
      continue;
    }
    if (auto it = landed_.find(landed_key(*r)); it != landed_.end() && it->second > r->seq) {
      settled_[r->seq] = true;
      if (!allow_update) refused.push_back(r);
      logger()->debug("_flush_docs: skipping doc_id={} superseded by a newer addition", core::repr_string(r->id));
      continue;
    }
    live.push_back(r);
  }
  // One record per id: the latest when updates are allowed, else the first.
  std::vector<PendingAdd*> chosen;
  std::map<std::string, size_t> at;
  for (PendingAdd* r : live) {
    auto it = at.find(r->id);
    if (it == at.end()) {
      at[r->id] = chosen.size();
      chosen.push_back(r);
    } else if (allow_update) {
      settled_[chosen[it->second]->seq] = true;
      chosen[it->second] = r;
    } else {
      settled_[r->seq] = true;
      refused.push_back(r);
    }
  }
  auto landed = [&](PendingAdd* r) {
    settled_[r->seq] = true;
    written.push_back(r);
    auto& top = landed_[landed_key(*r)];
    top = std::max(top, r->seq);
  };
  if (chosen.empty()) {
    settle_shadow(written, refused);
    return;
  }
  // A record the store refuses for good (its content, not the moment) is dropped, named; any other
  // failure leaves it for the next attempt.
  auto refuse = [&](PendingAdd* r, const std::exception& e) {
    settled_[r->seq] = true;
    refused.push_back(r);
    dropped.push_back(r->id);
    logger()->error("_flush_docs: dropping document {}: the store refuses it ({}: {})", core::repr_string(r->id),
                    utils::exception_type_name(e), e.what());
  };
  auto add = [&](const std::vector<PendingAdd*>& recs) {
    std::vector<Document> docs;
    std::vector<std::string> ids;
    for (PendingAdd* r : recs) {
      docs.push_back(r->doc);
      ids.push_back(r->id);
    }
    remote_->add_documents(docs, {.ids = ids, .allow_update = allow_update, .org_id = recs.front()->org_id,
                                  .extra = recs.front()->extra});
  };
  std::vector<std::string> option_keys;
  if (chosen.front()->org_id) option_keys.push_back("org_id");
  for (auto it = chosen.front()->extra.begin(); it != chosen.front()->extra.end(); ++it)
    option_keys.push_back(it.key());
  if (!option_keys.empty() && logger()->should_log(spdlog::level::debug)) {
    Json shown = Json::object();
    if (chosen.front()->org_id) shown["org_id"] = *chosen.front()->org_id;
    for (auto it = chosen.front()->extra.begin(); it != chosen.front()->extra.end(); ++it) shown[it.key()] = *it;
    logger()->debug("_flush_docs: forwarding kwargs to remote: {}", core::py_repr(shown));
  }
  const std::string failure_text = "_flush_docs: remote add_documents failed for " + std::to_string(chosen.size()) +
                                   " docs (allow_update=" + (allow_update ? "True" : "False") +
                                   ", kwargs_keys=" + core::repr_list(option_keys) + ")";
  try {
    add(chosen);
    for (PendingAdd* r : chosen) landed(r);
    wrote = true;
    logger()->info("_flush_docs: flushed {} docs to remote provider", chosen.size());
    settle_shadow(written, refused);
    return;
  } catch (const std::exception& e) {
    utils::rethrow_if_cancelled(std::current_exception());
    const bool duplicate = is_duplicate_refusal(e);
    if (!duplicate) core::log_exception(logger(), spdlog::level::err, failure_text, e);
    // A passing failure (the store unreachable, busy, failing): the whole group waits for the next
    // attempt. A refusal of content (ids it holds, a document it cannot take) names no document:
    // one at a time below, so that only those it refuses are left out.
    if (!duplicate && (chosen.size() == 1 || !refused_for_good(e))) {
      if (chosen.size() == 1 && refused_for_good(e)) refuse(chosen.front(), e);
      settle_shadow(written, refused);
      return;
    }
  }
  size_t skipped = 0, written_count = 0;
  for (PendingAdd* r : chosen) {
    if (flusher_->abandoned()) break;  // the process is ending: begin nothing new
    try {
      add({r});
      landed(r);
      ++written_count;
      wrote = true;
    } catch (const std::exception& e) {
      utils::rethrow_if_cancelled(std::current_exception());
      if (is_duplicate_refusal(e)) {
        settled_[r->seq] = true;
        refused.push_back(r);
        ++skipped;
      } else if (refused_for_good(e)) {
        refuse(r, e);
      } else {
        core::log_exception(logger(), spdlog::level::err, "_flush_docs: remote add_documents failed for 1 docs", e);
      }
    }
  }
  if (skipped) logger()->info("_flush_docs: skipped {} duplicate ids during remote add (existing ids)", skipped);
  if (written_count) logger()->info("_flush_docs: flushed {} docs to remote provider", written_count);
  settle_shadow(written, refused);
}

bool CachingVectorProvider::voided_locked(const PendingAdd& record) const {
  std::lock_guard lock(inflight_mu_);
  auto c = cancelled_.find(record.id);
  if (c == cancelled_.end()) return false;
  for (const Cancellation& x : c->second) {
    if (record.seq >= x.upto) continue;
    if (!x.filter) return true;
    try {
      if (agents::memory::filter_matches(*x.filter, meta_or_empty(record.doc))) return true;
    } catch (const std::exception& e) {
      // A filter that cannot be read on this document does not select it.
      logger()->warn("_flush_docs: delete filter not applicable to doc_id={}: {}", core::repr_string(record.id),
                     e.what());
    }
  }
  return false;
}

void CachingVectorProvider::finish_records(const std::vector<PendingAdd>& batch) {
  std::lock_guard lock(inflight_mu_);
  for (const auto& r : batch) {
    auto it = queued_.find(r.id);
    if (it == queued_.end()) continue;
    if (--it->second == 0) {
      queued_.erase(it);
      cancelled_.erase(r.id);  // nothing queued is left for a cancellation of this id to void
    }
  }
}

std::size_t CachingVectorProvider::pending_cancellations() const {
  std::lock_guard lock(inflight_mu_);
  return cancelled_.size();
}

void CachingVectorProvider::flush_docs(std::vector<PendingAdd> batch) {
  std::vector<PendingAdd*> open;
  for (auto& r : batch)
    if (!r.save_only && !settled_.count(r.seq)) open.push_back(&r);
  // Groups of equal options and update flag, in order of first appearance.
  std::vector<std::vector<PendingAdd*>> groups;
  for (PendingAdd* r : open) {
    auto g = std::find_if(groups.begin(), groups.end(), [&](const std::vector<PendingAdd*>& grp) {
      const PendingAdd* f = grp.front();
      return f->allow_update == r->allow_update && f->org_id == r->org_id && f->extra == r->extra;
    });
    if (g == groups.end()) groups.push_back({r});
    else g->push_back(r);
  }
  std::vector<std::string> dropped;
  bool wrote = false;
  if (open.empty()) logger()->debug("_flush_docs: nothing to flush");
  for (auto& group : groups) write_group(group, dropped, wrote);
  // What was written (or deleted since the last save) is saved; a save that fails is tried again.
  if (wrote) unsaved_.store(true);
  bool unsaved = false;
  if (unsaved_.exchange(false)) {
    try {
      save_remote("_flush_docs");
    } catch (const std::exception& e) {
      utils::rethrow_if_cancelled(std::current_exception());
      core::log_exception(logger(), spdlog::level::err, "_flush_docs: saving the FAISS index failed", e);
      unsaved_.store(true);
      unsaved = true;
    }
  }
  if (!dropped.empty())
    logger()->error("_flush_docs: dropped {} documents the store refuses: {}", dropped.size(),
                    core::repr_list(dropped));
  std::vector<std::string> failing;
  for (auto& r : batch)
    if (!r.save_only && !settled_.count(r.seq)) failing.push_back(r.id);
  if ((!failing.empty() || unsaved) && !flusher_->final_pass())
    throw utils::Error("_flush_docs: " + std::to_string(failing.size()) + " documents not written" +
                       (unsaved ? " and the store not saved" : "") + "; retrying after the back-off");
  if (!failing.empty())
    logger()->error("_flush_docs: dropping {} documents not written before stop: {}", failing.size(),
                    core::repr_list(failing));
  if (unsaved) logger()->error("_flush_docs: the FAISS index was not saved before stop");
  for (auto& r : batch) settled_.erase(r.seq);
  landed_.clear();
  finish_records(batch);
}

// ---- search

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

// ---- delete

std::size_t CachingVectorProvider::delete_(const vectorstores::DeleteOptions& options) {
  logger()->info("delete: invoked; attempting local invalidation then delegating to remote");
  const std::vector<std::string>& ids = options.ids;
  std::optional<Json> filter;
  if (options.filter && core::truthy(*options.filter)) {
    if (!options.filter->is_object()) throw utils::TypeError("a delete filter must be a mapping");
    filter = *options.filter;
  }
  // Whether a local copy or queued addition is one the delete selects: tested with the rules the
  // stores apply (a filter that cannot be read on a document throws before anything changes).
  auto selected = [&](const Document& d) {
    return !filter || agents::memory::filter_matches(*filter, meta_or_empty(d));
  };
  std::vector<ScopeRecord> records;  // the scopes whose cached searches the delete drops
  if (ids.empty()) {
    logger()->debug("delete: no ids provided for local invalidation");
  } else {
    const std::set<std::string> gone(ids.begin(), ids.end());
    std::set<std::string> dropped;
    std::size_t removed = 0;
    {
      std::lock_guard lock(lock_);
      std::vector<char> drop(local_.size(), 0);
      for (std::size_t i = 0; i < local_.size(); ++i)
        drop[i] = gone.count(local_[i].id) != 0 && selected(*local_[i].doc) ? 1 : 0;
      std::vector<LocalDoc> kept;
      kept.reserve(local_.size());
      for (std::size_t i = 0; i < local_.size(); ++i) {
        if (drop[i]) {
          dropped.insert(local_[i].id);
          ++removed;
        } else {
          kept.push_back(std::move(local_[i]));
        }
      }
      local_ = std::move(kept);
      rebuild_ann_locked();
    }
    logger()->debug("delete: removed {} docs from local shadow index", removed);
    drop_cached_holding(ids);
    for (const auto& id : ids) {
      std::optional<ScopeRecord> rec;
      {
        std::lock_guard lock(doc_index_mu_);
        if (auto it = doc_index_.find(id); it != doc_index_.end()) {
          rec = it->second;
          // With a filter the record may describe a document of another scope that stays.
          if (!filter || dropped.count(id)) doc_index_.erase(it);
        }
      }
      if (!rec) continue;
      records.push_back(*rec);
      const std::size_t n = invalidate_for_new_doc({rec->org, rec->user, std::to_string(rec->role)}, rec->role);
      logger()->debug("delete: invalidated {} cache entries for doc_id={} scope=({}, {}, {})", n,
                      core::repr_string(id), core::repr_string(rec->org), core::repr_string(rec->user), rec->role);
    }
  }
  // Pending additions of these ids (those the filter selects) are void, and no flush write can
  // land after the remote delete.
  std::size_t removed;
  {
    std::lock_guard lock(write_mu_);
    {
      std::lock_guard inflight(inflight_mu_);
      const std::uint64_t upto = next_seq_.load() + 1;  // every addition queued so far
      for (const auto& id : ids) {
        if (!queued_.count(id)) continue;  // nothing of it queued: nothing to void
        auto& list = cancelled_[id];
        // A later cancellation with the same filter (or none) covers an earlier one.
        if (!filter) list.clear();
        else std::erase_if(list, [&](const Cancellation& c) { return c.filter == filter; });
        list.push_back(Cancellation{upto, filter});
      }
    }
    removed = remote_->delete_(options);
  }
  // The store changed: a file-based one is saved by the next flush, as an addition is.
  if (removed > 0) request_save();
  // A search that read the provider while it still held the documents must not keep them: drop
  // the cached searches again, and (generation) let no search begun before now cache its result.
  for (const auto& rec : records) invalidate_for_new_doc({rec.org, rec.user, std::to_string(rec.role)}, rec.role);
  drop_cached_holding(ids);
  return removed;
}

std::size_t CachingVectorProvider::drop_cached_holding(const std::vector<std::string>& ids) {
  // Every cached search whose result holds one of the ids, whoever added it (this process, another
  // one, or nobody through this wrapper): a result without them stays right after the delete.
  const std::set<std::string> gone(ids.begin(), ids.end());
  const std::size_t n = qcache_->invalidate_entries_if(
      [&](const Json&, const std::shared_ptr<const std::vector<Document>>& result) {
        if (!result) return false;
        return std::any_of(result->begin(), result->end(), [&](const Document& d) {
          if (d.id && gone.count(*d.id)) return true;
          if (!d.metadata.is_object()) return false;
          auto it = d.metadata.find("__doc_id__");
          return it != d.metadata.end() && it->is_string() && gone.count(it->get_ref<const std::string&>()) != 0;
        });
      });
  if (n > 0) logger()->debug("delete: invalidated {} cached searches holding the deleted ids", n);
  return n;
}

void CachingVectorProvider::request_save() {
  unsaved_.store(true);
  // A record that carries no document: it wakes "VSFlush", whose flush saves.
  flusher_->enqueue(PendingAdd{.save_only = true});
}

std::shared_ptr<vectorstores::BackingStore> CachingVectorProvider::get_store(
    const vectorstores::GetStoreOptions& options) {
  return remote_->get_store(options);
}

bool CachingVectorProvider::supports_verify_connectivity() const { return remote_->supports_verify_connectivity(); }

void CachingVectorProvider::verify_connectivity(const std::string& org_id) { remote_->verify_connectivity(org_id); }

}  // namespace corvantis::cache
