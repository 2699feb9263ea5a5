// corvantis.cache.stashmere, its vector wrapper: staging. The shadow index of staged documents
// (staging, settling after a flush, what tests inspect) and add_documents, which checks, stages
// and queues. The thread rules are in stashmere_vector.hpp.
#include "corvantis/cache/stashmere_vector.hpp"

#include <algorithm>
#include <set>

#include "corvantis/cache/stashmere.hpp"
#include "corvantis/cache/stashmere_vector_internal.hpp"
#include "corvantis/common/json_parse.hpp"
#include "corvantis/common/textform.hpp"

namespace corvantis::cache {

namespace {

using core::Document;
using detail::logger;
using detail::meta_or_empty;
using detail::PendingAdd;
using detail::role_int;
using detail::scope_repr;

}  // namespace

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

}  // namespace corvantis::cache
