// corvantis.cache.stashmere, its vector wrapper: deletes. delete_ forgets the documents locally,
// voids their queued additions and deletes them in the wrapped provider; the cached searches that
// hold them are dropped. The thread rules are in stashmere_vector.hpp.
#include "corvantis/cache/stashmere_vector.hpp"

#include <algorithm>
#include <set>

#include "corvantis/stores/memory/types.hpp"
#include "corvantis/cache/stashmere.hpp"
#include "corvantis/cache/stashmere_vector_internal.hpp"
#include "corvantis/common/textform.hpp"

namespace corvantis::cache {

namespace {

using core::Document;
using detail::logger;
using detail::meta_or_empty;

}  // namespace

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

}  // namespace corvantis::cache
