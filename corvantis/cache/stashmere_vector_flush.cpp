// corvantis.cache.stashmere, its vector wrapper: the batch flush of "VSFlush". Saves of a
// file-based store, which failures are refusals for good, the writes of a batch group by group,
// and the bookkeeping of queued additions and their cancellations. The thread rules are in
// stashmere_vector.hpp.
#include "corvantis/cache/stashmere_vector.hpp"

#include <algorithm>
#include <map>
#include <string_view>

#include "corvantis/stores/memory/types.hpp"
#include "corvantis/cache/stashmere.hpp"
#include "corvantis/cache/stashmere_vector_internal.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/net/http.hpp"

namespace corvantis::cache {

namespace {

using core::Document;
using detail::logger;
using detail::meta_or_empty;
using detail::PendingAdd;

}  // namespace

// ---- saves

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

void CachingVectorProvider::request_save() {
  unsaved_.store(true);
  // A record that carries no document: it wakes "VSFlush", whose flush saves.
  flusher_->enqueue(PendingAdd{.save_only = true});
}

}  // namespace corvantis::cache
