/*
 * Supplies the default behaviour of stores and providers on top of a few operations that concrete
 * classes implement. On the store side, texts become documents for add_documents, and plain
 * searches are scored searches with the scores dropped. On the provider side, adding, deleting and
 * searching first check their arguments, then obtain the organisation's store from get_store and
 * work through it; a null store is a VectorStoreError. Adding settles the ids and clears old
 * documents before it writes, while searching merges the conditions into one filter and tests role
 * levels on the hits themselves.
 */
#include "corvantis/stores/vectorstores/base.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <set>
#include <unordered_set>

#include "corvantis/stores/memory/types.hpp"
#include "corvantis/common/hashing.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/common/exceptions.hpp"

namespace corvantis::vectorstores {

using agents::memory::and_filters;
using agents::memory::role_level_of;

// The demangler returns a malloc'ed buffer, or null on failure, in which case the raw type name is
// used. The text is copied into a string before the buffer is freed, and freeing null does
// nothing.
std::string short_class_name(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled != nullptr) ? demangled : type.name();
  std::free(demangled);
  // Drop template arguments, then namespaces.
  if (auto lt = name.find('<'); lt != std::string::npos) name.erase(lt);
  // Template arguments have to go first because they may contain "::" themselves:
  // "a::Box<b::Item>" becomes "a::Box" and then "Box", whereas searching the full text would find
  // the "::" inside the brackets.
  if (auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

namespace {

// Takes the list by value so that the documents can be moved out instead of copied; the order of
// the hits is kept.
std::vector<Document> without_scores(std::vector<ScoredDocument> scored) {
  std::vector<Document> out;
  out.reserve(scored.size());
  for (auto& [doc, score] : scored) out.push_back(std::move(doc));
  return out;
}

}  // namespace

// ---------------------------------------------------------------- BackingStore

BackingStore::~BackingStore() = default;

std::vector<std::string> BackingStore::add_texts(const std::vector<std::string>& texts,
                                                 const StoreAddTextsOptions& options) {
  // An empty list means no metadata at all; otherwise entries pair with texts by position, so the
  // counts must agree.
  if (!options.metadatas.empty() && options.metadatas.size() != texts.size()) {
    throw utils::ValueError("add_texts: got " + std::to_string(options.metadatas.size()) + " metadatas for " +
                            std::to_string(texts.size()) + " texts");
  }
  std::vector<Document> docs;
  docs.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    Document d;
    d.page_content = texts[i];
    if (!options.metadatas.empty()) {
      // A null entry is allowed and leaves that document with its default metadata. A wrong type
      // throws before add_documents is reached, so no part of the batch is stored.
      if (!options.metadatas[i].is_null() && !options.metadatas[i].is_object()) {
        throw utils::TypeError("add_texts: metadatas must be mappings");
      }
      if (options.metadatas[i].is_object()) d.metadata = options.metadatas[i];
    }
    docs.push_back(std::move(d));
  }
  return add_documents(docs, StoreAddOptions{.ids = options.ids});
}

std::vector<Document> BackingStore::similarity_search(const std::string& query, const StoreSearchOptions& options) {
  return without_scores(similarity_search_with_score(query, options));
}

// The filter is tested on every document found before anything is deleted, so a malformed filter
// that throws on one of them leaves the store unchanged. Ids the store does not hold simply do not
// come back from the lookup.
std::size_t BackingStore::delete_matching(const std::vector<std::string>& ids,
                                          const std::optional<SearchFilter>& filter) {
  if (!filter || !core::truthy(*filter)) return delete_(ids);
  if (!filter->is_object()) throw utils::TypeError("a delete filter must be a mapping");
  std::vector<std::string> passing;
  for (const auto& d : get_by_ids(ids)) {
    if (d.id && agents::memory::filter_matches(*filter, d.metadata)) passing.push_back(*d.id);
  }
  return passing.empty() ? 0 : delete_(passing);
}

bool BackingStore::supports_save_local() const { return false; }

void BackingStore::save_local(const std::string&) {
  throw utils::TypeError(class_name() + " is not file-based: save_local is not supported");
}

std::string BackingStore::collection_name() const { return std::string(); }

// typeid on a polymorphic object gives its dynamic type, so a derived store reports its own name
// without overriding this.
std::string BackingStore::class_name() const { return short_class_name(typeid(*this)); }

// ---------------------------------------------------------------- VectorStore

VectorStore::VectorStore(Json options) : options_(std::move(options)) {
  // Null counts as no options, so options() hands out a mapping in either case; any other
  // non-mapping is refused.
  if (options_.is_null()) options_ = Json::object();
  if (!options_.is_object()) throw utils::TypeError("VectorStore options must be a mapping");
}

VectorStore::~VectorStore() = default;

std::string VectorStore::deterministic_id(const std::string& text, const std::string& user_id,
                                          const std::string& org_id) {
  // The order of the parts and the separator determine every derived id. Changing them would give
  // a text added again a new id, so it would no longer meet its stored copy.
  return core::sha256_hex(org_id + "|" + user_id + "|" + text);
}

namespace {

// Reads a metadata field as text for the id: absent and null both give an empty string, and values
// that are not text go through core::py_str.
std::string meta_text(const Json& metadata, const char* key) {
  if (!metadata.is_object()) return std::string();
  auto it = metadata.find(key);
  if (it == metadata.end() || it->is_null()) return std::string();
  return it->is_string() ? it->get<std::string>() : core::py_str(*it);
}

std::string id_list(const std::vector<std::string>& ids) { return core::repr_list(ids); }

}  // namespace

std::vector<std::string> VectorStore::add_documents(const std::vector<Document>& documents,
                                                    const AddDocumentsOptions& options) {
  std::vector<std::string> ids;
  if (options.ids.has_value()) {
    if (options.ids->size() != documents.size()) {
      throw utils::ValueError("add_documents: got " + std::to_string(options.ids->size()) + " ids for " +
                              std::to_string(documents.size()) + " documents");
    }
    // Ids from the caller take precedence over ids the documents carry.
    ids = *options.ids;
  } else {
    for (const auto& d : documents) {
      if (d.id.has_value() && !d.id->empty()) {
        ids.push_back(*d.id);
      } else {
        // The same text for the same user and organisation gives the same id, so two such
        // documents in one call are caught as duplicates below, and a later call finds the earlier
        // one as existing.
        ids.push_back(deterministic_id(d.page_content, meta_text(d.metadata, "user_id"), meta_text(d.metadata, "org_id")));
      }
    }
  }
  // Nothing to add returns before a store is opened, but only after the count check, so ids
  // without documents are still an error.
  if (documents.empty()) return ids;
  {
    std::unordered_set<std::string> seen;
    std::vector<std::string> repeated;
    for (const auto& id : ids) {
      if (id.empty()) throw utils::ValueError("add_documents: document ids must not be empty");
      // insert reports false for an id already seen, so each repeat after the first occurrence is
      // listed.
      if (!seen.insert(id).second) repeated.push_back(id);
    }
    if (!repeated.empty()) throw utils::ValueError("Duplicate document ids in one call: " + id_list(repeated));
  }
  auto store = get_store(GetStoreOptions{.org_id = options.org_id});
  if (!store) throw utils::VectorStoreError(class_name() + " has no store for this organisation");
  std::vector<std::string> existing;
  for (const auto& d : store->get_by_ids(ids)) {
    if (d.id.has_value()) existing.push_back(*d.id);
  }
  if (!existing.empty()) {
    if (!options.allow_update) throw utils::ValueError("Document ids already exist: " + id_list(existing));
    // The old documents must go before the new ones are written, because a store may refuse an id
    // it already holds.
    store->delete_(existing);
  }
  std::vector<Document> docs = documents;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    // The documents are changed in a copy, so the caller's list stays as it was, and each one
    // carries the same id that is passed in the options.
    docs[i].id = ids[i];
    // A level given in another form ("5", true) is stored as the integer searches read it as.
    Json& meta = docs[i].metadata;
    // Only a level that is present is rewritten; a missing one stays missing, and the role test
    // reads it as 0.
    if (meta.is_object() && meta.contains(agents::memory::kRoleLevelKey))
      meta[std::string(agents::memory::kRoleLevelKey)] = agents::memory::role_level_of(meta);
  }
  return store->add_documents(docs, StoreAddOptions{.ids = ids});
}

std::size_t VectorStore::delete_(const DeleteOptions& options) {
  // With no ids the count is 0 and no store is opened.
  if (options.ids.empty()) return 0;
  auto store = get_store(GetStoreOptions{.org_id = options.org_id});
  if (!store) throw utils::VectorStoreError(class_name() + " has no store for this organisation");
  if (options.filter && core::truthy(*options.filter)) return store->delete_matching(options.ids, options.filter);
  return store->delete_(options.ids);
}

// Conditions are joined with "$and", so user_id and the extra entries narrow the caller's filter
// and cannot be replaced by it. With filter {"scope": "global"} and user_id "u1", a document must
// satisfy both. An empty filter counts as absent and lets where take its place.
SearchFilter VectorStore::effective_filter(const SearchOptions& options) {
  std::vector<SearchFilter> parts;
  if (options.filter.has_value() && core::truthy(*options.filter)) {
    parts.push_back(*options.filter);
  } else if (options.where.has_value() && core::truthy(*options.where)) {
    parts.push_back(*options.where);
  }
  if (options.user_id.has_value()) parts.push_back(Json{{"user_id", *options.user_id}});
  if (options.extra.is_object()) {
    for (auto it = options.extra.begin(); it != options.extra.end(); ++it) parts.push_back(Json{{it.key(), *it}});
  }
  for (const auto& p : parts) {
    if (!p.is_object()) throw utils::TypeError("a search filter must be a mapping");
  }
  return and_filters(parts);
}

std::vector<ScoredDocument> VectorStore::similarity_search_with_score(const std::string& query,
                                                                      const SearchOptions& options) {
  if (options.k < 0) throw utils::ValueError("k must not be negative");
  if (options.k == 0) return {};
  auto store = get_store(GetStoreOptions{.org_id = options.org_id});
  if (!store) throw utils::VectorStoreError(class_name() + " has no store for this organisation");
  SearchFilter filter = effective_filter(options);
  std::optional<SearchFilter> store_filter;
  // An empty combined filter becomes nullopt, so the store is told that there is no condition.
  if (!filter.empty()) store_filter = filter;
  // Without a caller level there is no role test, and one request for exactly k is enough.
  if (!options.caller_role_level.has_value()) {
    return store->similarity_search_with_score(query, StoreSearchOptions{.k = options.k, .filter = store_filter});
  }
  // The role test is applied here (a missing role_level counts as 0): ask the store for more
  // candidates until k pass or the store has no more.
  const std::int64_t level = *options.caller_role_level;
  // Four times k, saturated at the largest count (the store has fewer documents anyway).
  int fetch = options.k > std::numeric_limits<int>::max() / 4 ? std::numeric_limits<int>::max()
                                                             : std::max(options.k * 4, 20);
  // Each round repeats the search from the start with a larger limit and builds a new result. With
  // k = 5 the first request asks for 20; if only 3 of 20 hits pass, the next asks for 80.
  while (true) {
    auto hits = store->similarity_search_with_score(query, StoreSearchOptions{.k = fetch, .filter = store_filter});
    std::vector<ScoredDocument> out;
    for (auto& h : hits) {
      // Hits arrive nearest first, so the first k that pass are the nearest ones this caller may
      // read.
      if (role_level_of(h.first.metadata) <= level) {
        out.push_back(std::move(h));
        if (static_cast<int>(out.size()) == options.k) break;
      }
    }
    // Fewer hits than requested means the store has no more to offer. The size limit also ends the
    // search, so the result can hold fewer than k documents.
    if (static_cast<int>(out.size()) >= options.k || static_cast<int>(hits.size()) < fetch || fetch > (1 << 24)) {
      return out;
    }
    // At most 2^24 gets here, so the product is at most 2^26 and fits in an int.
    fetch *= 4;
  }
}

std::vector<Document> VectorStore::similarity_search(const std::string& query, const SearchOptions& options) {
  return without_scores(similarity_search_with_score(query, options));
}

// The optional features come as a query and an action whose default throws, so a provider that
// implements the action must override the query as well.
bool VectorStore::supports_verify_connectivity() const { return false; }

bool VectorStore::scores_are_distances() const { return false; }

void VectorStore::verify_connectivity(const std::string&) {
  throw utils::TypeError(class_name() + " has no verify_connectivity");
}

bool VectorStore::supports_purge_expired() const { return false; }

void VectorStore::purge_expired(std::int64_t) { throw utils::TypeError(class_name() + " has no purge_expired"); }

std::optional<std::string> VectorStore::local_index_path() const { return std::nullopt; }
std::optional<std::string> VectorStore::store_identity() const { return std::nullopt; }
std::optional<std::size_t> VectorStore::cached_store_count() const { return std::nullopt; }

std::string VectorStore::class_name() const { return short_class_name(typeid(*this)); }

}  // namespace corvantis::vectorstores
