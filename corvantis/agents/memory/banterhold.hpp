#pragma once
// Banterhold: the memory of one conversation thread. Its turns are kept twice, in the thread's
// own directory under the data root:
//   <data>/memory_cache/threads/org_<org_id>/<user_id>/<thread_id>/context.duckdb  table `turns`
//   <data>/memory_cache/threads/org_<org_id>/<user_id>/<thread_id>/faiss.idx       FAISS store
// The table records what was stored (the record of truth; it recognises repeats), the FAISS
// index serves similarity search within the thread.
//
//   Banterhold memory({.user_id = "u1", .thread_id = "t1"});         // organisation and data root
//   std::string id = memory.add("hello there");                       //   from configuration
//   std::vector<std::string> texts = memory.similarity_search("hello", 5);
//   memory.clear();
//
// Turn ids are SHA-256(user_id "|" thread_id "|" text) for turns of level 0: a text is stored once
// per user, thread and level. A turn of another level has an id of its own, SHA-256 of NUL,
// "role_level=<level>", NUL and the same text form (no id of a level-0 turn starts with NUL, since
// a user id holds none), so that a text saved at two levels is kept at both.
//
// Levels: each turn carries the role level of the request that saved it ("role_level" in its
// metadata; a turn stored without one counts as level 0). Searches and clears that are given the
// caller's level see and remove only turns at or below it; without a level they reach every turn.
//
// Embedding: one per process, chosen on first use. The hash embedding (128 dimensions) when
// CV_DISABLE_OPENAI_EMBEDDINGS is "1", "true", "yes" or "on" (any case, untrimmed) or neither
// OPENAI_API_KEY nor CV_OPENAI_API_KEY holds a value; otherwise the OpenAI embedding client, and
// the hash embedding with a warning when that client cannot be built.
//
// Saving: the index is written to faiss.idx after every CV_THREAD_PERSIST_EVERY changes (default
// 1: every change), at normal process exit, and when the last object of the thread goes away.
//
// Sharing: every object of one thread directory in a process works on one shared state (index,
// change counter) under one lock, held across the repeat test, the index change and the row
// insert, so two objects of a thread never keep two diverging indexes. A few recently used thread
// states stay loaded after their last object is gone, so building an object per call is cheap.
//
// Loading reconciles the index with `turns`: turns missing from the index (a kill before the next
// save, an index that could not be loaded) are embedded again from their stored text and
// metadata, documents without a turn (a clear whose file removal failed) are dropped, and the
// repaired index is saved. An index whose vectors have another dimension than the current
// embedding's (written while the other embedding was chosen) counts as missing: it is rebuilt
// from `turns` with a warning, at load when the embedding's dimension is known without a call
// (the hash embedding), else at the first add or search that meets it.
//
// Thread-safe: any number of threads may use one object or several objects of one thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvantis/core/document.hpp"
#include "corvantis/common/export.hpp"
#include "corvantis/common/exit_hooks.hpp"
#include "corvantis/common/json.hpp"
#include "corvantis/db/duck.hpp"

namespace corvantis::vectorstores::providers {
class Embedder;
class FaissStore;
}  // namespace corvantis::vectorstores::providers

namespace corvantis::agents::memory {

struct BanterholdOptions {
  std::string user_id;
  std::string thread_id;
  // Nothing: the configured organisation (_get_org_id). An empty text is refused.
  std::optional<std::string> org_id = std::nullopt;
  // Nothing or empty: the configured data root (_get_data_dir).
  std::optional<std::string> data_dir = std::nullopt;
};

class CORVANTIS_API Banterhold {
 public:
  // Throws ValueError "Banterhold requires org_id (param or config ORG_ID)" when no organisation
  // results, and ValueError when an id is not one directory name (empty, ".", "..", or holding
  // "/", "\\" or NUL), before anything is created. Errors of the directory creation, the database
  // and the settings reach the caller.
  explicit Banterhold(const BanterholdOptions& options);
  // Saves unsaved changes when this is the thread's last object; never throws.
  ~Banterhold();
  Banterhold(const Banterhold&) = delete;
  Banterhold& operator=(const Banterhold&) = delete;

  // Stores one turn at `role_level` and returns its id; a text already stored in this thread at
  // that level is not stored again (its id is returned). `metadata`: a mapping (or nothing) whose
  // entries come first in the turn's metadata; user_id, thread_id, org_id, created_at and
  // role_level are set by the thread memory. Throws ValueError for text that is not UTF-8,
  // TypeError for metadata that is not a mapping, ValueError for metadata that cannot be written
  // as JSON, all before anything changes; errors of the embedding, the index and the database
  // reach the caller.
  std::string add(const std::string& text, const std::optional<Json>& metadata = std::nullopt,
                  std::int64_t role_level = 0);

  // The texts of at most k turns of this user and thread most similar to `query`, nearest first,
  // among those at or below `caller_role_level` (every turn when it is nothing); empty while the
  // thread has no index.
  std::vector<std::string> similarity_search(const std::string& query, int k = 5,
                                             std::optional<std::int64_t> caller_role_level = std::nullopt);
  // The same turns as documents with the store's score (an inner product: higher is nearer).
  std::vector<std::pair<core::Document, double>> similarity_search_with_score(
      const std::string& query, int k = 5, std::optional<std::int64_t> caller_role_level = std::nullopt);

  // Whose turns a thread directory holds. A turn whose metadata names another user, thread or
  // organisation is never returned to this one (by a search or recent_turns), nor deleted by
  // clear(caller_role_level).
  struct TurnOwner {
    std::string user_id;
    std::string thread_id;
    std::string org_id;
  };
  TurnOwner owner() const;

  // The texts of the thread's last `n` turns at or below `caller_role_level`, oldest first.
  std::vector<std::string> recent_turns(int n, std::int64_t caller_role_level) const;
  // The same on the connection of a thread's context.duckdb (a table `turns` must exist), for the
  // turns of `owner`.
  static std::vector<std::string> recent_turns_of(db::Connection& conn, const TurnOwner& owner, int n,
                                                  std::int64_t caller_role_level);

  // Deletes every turn of the thread, drops the index and removes the saved index. A database
  // failure reaches the caller before anything changes; a failed removal is logged.
  void clear();
  // Deletes the turns at or below `caller_role_level` and keeps the others (indexed as before);
  // when no other turn is left this is clear(). Returns how many turns went.
  std::size_t clear(std::int64_t caller_role_level);

  // Writes the index to faiss.idx, or removes what is saved there when there is no index (a
  // failed removal is logged at warning and not raised). A failed save reaches the caller.
  void persist_index();

  const std::string& user_id() const noexcept { return user_id_; }
  const std::string& thread_id() const noexcept { return thread_id_; }
  const std::string& org_id() const noexcept { return org_id_; }
  // Paths in their normal form ("./data" is written "data").
  const std::string& db_path() const noexcept { return db_path_; }
  const std::string& index_path() const noexcept { return index_path_; }
  const std::shared_ptr<db::Connection>& connection() const noexcept { return conn_; }

  // The thread's in-memory index (shared by the thread's objects), or null.
  std::shared_ptr<vectorstores::providers::FaissStore> index() const;
  std::int64_t persist_every() const noexcept { return persist_every_; }
  // Index changes since the last successful save, and whether any are unsaved.
  std::int64_t pending_persist() const;
  bool dirty() const;

  // The turn id of `text` for this user and thread, at `role_level`.
  std::string _det_id(const std::string& text, std::int64_t role_level = 0) const;
  // Whether `turns` holds a row with this id.
  bool _doc_exists(const std::string& doc_id) const;

  // The embedding shared by every thread memory of the process (chosen on first use).
  static std::shared_ptr<vectorstores::providers::Embedder> embeddings();
  // Forgets that choice, so that the next use chooses again (test programs that run many cases
  // in one process, each with its own environment).
  static void _forget_embeddings();
  // The selection rule: true when the hash embedding is to be used. Reads the environment.
  static bool _use_simple_embeddings();

  struct ThreadState;  // the per-directory state shared by the thread's objects

 private:
  void _mark_dirty();
  void _flush_persist();
  void _flush_on_exit();

  std::string user_id_;
  std::string thread_id_;
  std::string org_id_;
  std::string db_path_;
  std::string index_path_;
  std::shared_ptr<db::Connection> conn_;
  std::int64_t persist_every_ = 1;
  std::shared_ptr<ThreadState> state_;
  core::ExitHookId exit_hook_ = 0;
};

}  // namespace corvantis::agents::memory
