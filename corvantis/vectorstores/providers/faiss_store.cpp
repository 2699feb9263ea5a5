/*
 * Keeps documents in memory beside a flat inner-product index, and saves and loads both as a
 * directory. Row r of index_ belongs to docs_[r], and row_of_ maps that document's id back to r;
 * adds, deletes and merges change all three under write_lock(). Embedding runs outside the locks,
 * so ids are checked again before rows go in. Once attached to a directory, a store numbers its
 * changes with change_seq_, and a later save merges them with what another store committed there.
 * A save puts the index file in place first and then index.json, whose rename commits it.
 */
#include "corvantis/vectorstores/providers/faiss_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <cerrno>
#include <cstdio>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <unordered_set>

#include "corvantis/stores/memory/types.hpp"
#include "corvantis/common/hashing.hpp"
#include "corvantis/common/logging.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/common/exceptions.hpp"
#include "corvantis/net/http.hpp"
#include "corvantis/vectorstores/providers/doc_ids.hpp"
#include "corvantis/common/json_parse.hpp"

namespace corvantis::vectorstores::providers {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFormat = "corvantis.faiss_docstore";
constexpr int kVersion = 1;
constexpr const char* kDocstoreFile = "index.json";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw utils::Error("cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void fsync_path(const fs::path& path, bool directory) {
  int fd = ::open(path.c_str(), directory ? (O_RDONLY | O_DIRECTORY) : O_RDONLY);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

void write_file_synced(const fs::path& path, const std::string& data) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw utils::Error("cannot write " + path.string());
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Flushing first makes a late write error, such as a full disk, show in the stream state, so
    // the check below catches it before the caller renames the file into place.
    out.flush();
    if (!out) throw utils::Error("cannot write " + path.string());
  }
  fsync_path(path, false);
}

// The process id separates processes, the counter separates calls within one process, and the
// random part helps when a process id comes round again.
std::string temp_suffix() {
  static std::atomic<unsigned> counter{0};
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + std::to_string(rng() % 1000000);
}

// Both load and cleanup depend on this test: load_unlocked opens only an index file whose name
// passes, and save_local deletes only files that match.
bool is_index_file_name(const std::string& name) {
  // "index-" + 16 lower-case hex digits + ".faiss": never a path.
  if (name.size() != 6 + 16 + 6 || name.rfind("index-", 0) != 0 || name.substr(22) != ".faiss") return false;
  return std::all_of(name.begin() + 6, name.begin() + 22, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Must match the names save_local builds from a leading dot, the file name and temp_suffix();
// otherwise leftovers of a save that died would stay in the directory.
bool is_temp_file_name(const std::string& name) {
  return name.rfind(".index.faiss.tmp-", 0) == 0 || name.rfind(std::string(".") + kDocstoreFile + ".tmp-", 0) == 0;
}

// 128 random bits as 32 hex digits. Generations are only compared for equality; they say nothing
// about which save came first.
std::string new_generation() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[33];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(rng()),
                static_cast<unsigned long long>(rng()));
  return buf;
}

// attached_dir_ is compared as a string, so two spellings of one directory, such as "a/../b" and
// "b" or a path through a symlink, have to come out the same. If resolving fails, the path is only
// tidied as text.
std::string canonical_dir(const fs::path& dir) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(fs::absolute(dir), ec);
  return ec ? fs::absolute(dir).lexically_normal().string() : c.string();
}

// How long a load or save waits for the lock of a directory another process holds (seconds,
// CV_FAISS_LOCK_WAIT_S, default 60).
std::chrono::milliseconds lock_wait_limit() {
  const char* v = std::getenv("CV_FAISS_LOCK_WAIT_S");
  if (v == nullptr || *v == '\0') return std::chrono::seconds(60);
  const std::optional<double> seconds = core::parse_float(v);
  if (!seconds || !std::isfinite(*seconds) || *seconds < 0) {
    throw utils::ValueError("CV_FAISS_LOCK_WAIT_S must be a finite number of seconds at or above 0");
  }
  // "0.25" gives 250 ms. The cap of 86400 seconds also keeps a huge value within the range of the
  // cast. A limit of 0 still allows one attempt, because acquire() tries the lock before it looks
  // at the deadline.
  return std::chrono::milliseconds(static_cast<long long>(std::min(*seconds, 86400.0) * 1000));
}

// Who holds a lock on the file open as `fd`, from /proc/locks: "pid N (name)"; empty when unknown.
std::string lock_holder(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  char key[64];
  // Same form as the file column of /proc/locks: device 8:1 with inode 42 is "08:01:42". A line
  // "1: FLOCK ADVISORY WRITE 1234 08:01:42 0 EOF" then names process 1234 as the holder.
  std::snprintf(key, sizeof key, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, file;
    if (!(fields >> number >> kind)) continue;
    if (kind == "->") fields >> kind;  // a waiter: "N: -> FLOCK ..."
    if (!(fields >> mode >> access >> pid >> file) || kind != "FLOCK" || file != key) continue;
    if (line.find("->") != std::string::npos || pid == std::to_string(::getpid())) continue;
    std::string name;
    std::ifstream comm("/proc/" + pid + "/comm");
    std::getline(comm, name);
    return "pid " + pid + (name.empty() ? std::string() : " (" + name + ")");
  }
  return {};
}

// A lock (flock) on a directory, held for the object's life: shared for loads, exclusive for
// saves. It lives on the directory's open file description, so it also separates threads of one
// process, and the system drops it when a holder dies. While another holder has it the wait goes
// in steps that check the request's cancellation (a Ctrl-C ends it), and ends with an error naming
// the holder after CV_FAISS_LOCK_WAIT_S.
class DirectoryLock {
 public:
  DirectoryLock(const fs::path& dir, bool exclusive) {
    // O_CLOEXEC matters because a flock lasts as long as any copy of the descriptor is open: a
    // program started meanwhile would otherwise inherit one and could keep the lock after this
    // object is gone.
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) throw utils::Error("cannot open FAISS store directory '" + dir.string() + "' to lock it");
    // The destructor does not run for an object whose constructor throws, so a timeout, a
    // cancellation or a bad wait setting has to close the descriptor here.
    try {
      acquire(dir, exclusive);
    } catch (...) {
      ::close(fd_);
      throw;
    }
  }
  ~DirectoryLock() {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
  // A copy would unlock and close the same descriptor a second time.
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

 private:
  void acquire(const fs::path& dir, bool exclusive) {
    const auto limit = lock_wait_limit();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto step = std::chrono::milliseconds(5);
    for (;;) {
      // LOCK_NB makes flock return at once instead of blocking, which lets the loop check for
      // cancellation and the deadline between attempts.
      const int rc = ::flock(fd_, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
      if (rc == 0) return;
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) throw utils::Error("cannot lock FAISS store directory '" + dir.string() + "'");
      net::check_cancelled();
      if (std::chrono::steady_clock::now() >= deadline) {
        const std::string holder = lock_holder(fd_);
        throw utils::Error("FAISS store directory '" + dir.string() + "' is locked by " +
                           (holder.empty() ? std::string("another process") : holder) + "; gave up after " +
                           core::repr_float(static_cast<double>(limit.count()) / 1000) +
                           " s (CV_FAISS_LOCK_WAIT_S)");
      }
      // Sleeps for the step or the time left, whichever is shorter. The cast cuts 0.4 ms down to
      // 0, so the extra millisecond keeps the last wait from turning into a busy loop.
      std::this_thread::sleep_for(std::min(step, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     deadline - std::chrono::steady_clock::now()) +
                                                     std::chrono::milliseconds(1)));
      // The waits grow 5, 10, 20, 40, 80 and then stay at 100 ms, so a short hold is noticed
      // quickly and a long one costs few attempts.
      step = std::min(step * 2, std::chrono::milliseconds(100));
    }
  }

  int fd_ = -1;
};

// The generation named by a committed index.json; nullopt when there is none or it is unreadable.
std::optional<std::string> committed_generation(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir / kDocstoreFile, ec)) return std::nullopt;
  try {
    Json j = core::parse_json_bounded(read_file(dir / kDocstoreFile));
    if (!j.is_object()) return std::nullopt;
    auto it = j.find("generation");
    // An object without a string generation gives an empty string, not nullopt: save_local then
    // treats index.json as readable and does not set it aside for that reason.
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Moves a committed document store that cannot be read out of the way of a save, with the index
// files beside it (one of them is the one it names): "<name>.unreadable-<UTC time>-<pid>", kept
// for whoever wants to recover it. Returns the new name of index.json.
std::string set_aside_unreadable(const fs::path& dir, const std::string& why) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  const std::string suffix = std::string(".unreadable-") + stamp + "-" + std::to_string(::getpid());
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    // With the suffix the name no longer passes is_index_file_name, so the cleanup at the end of
    // save_local leaves the file alone. A rename that fails throws and ends the save before it has
    // written anything.
    if (is_index_file_name(name)) fs::rename(entry.path(), dir / (name + suffix));
  }
  const std::string aside = std::string(kDocstoreFile) + suffix;
  fs::rename(dir / kDocstoreFile, dir / aside);
  fsync_path(dir, true);
  core::get_logger("corvantis.vectorstores.providers.faiss_store")
      ->error("FAISS store at '{}' cannot be read ({}); kept aside as {} and its index files with the same suffix, "
              "and replaced by the store being saved",
              dir.string(), why, aside);
  return aside;
}

// Saves of one process never interleave (they may target the same directory).
std::mutex& save_mutex() {
  static std::mutex m;
  return m;
}

// The exception type carries meaning: save_local sets a committed store aside when loading it
// throws ValueError, while other exceptions end the save.
[[noreturn]] void corrupt(const std::string& directory, const std::string& why) {
  throw utils::ValueError("FAISS store at '" + directory + "' is corrupt or inconsistent: " + why);
}

}  // namespace

FaissStore::FaissStore(std::shared_ptr<Embedder> embedding) : embedding_(std::move(embedding)) {
  if (!embedding_) throw utils::ValueError("FaissStore needs an embedding");
}

FaissStore::~FaissStore() = default;

// A writer keeps turnstile_ while it waits for mu_, so readers arriving later queue behind it and
// a steady stream of searches cannot hold it off for ever. For the same reason a thread that holds
// this lock must not ask for it again: with a writer waiting in between, both would wait for each
// other. Callers therefore let go of one read lock before they call a method that takes another.
std::shared_lock<std::shared_mutex> FaissStore::read_lock() const {
  std::lock_guard turnstile(turnstile_);
  return std::shared_lock<std::shared_mutex>(mu_);
}

// The turnstile is released on return, once mu_ is held; readers that pass it then wait on mu_
// itself.
std::unique_lock<std::shared_mutex> FaissStore::write_lock() const {
  std::lock_guard turnstile(turnstile_);
  return std::unique_lock<std::shared_mutex>(mu_);
}

std::shared_ptr<FaissStore> FaissStore::from_documents(const std::vector<Document>& documents,
                                                       std::shared_ptr<Embedder> embedding,
                                                       const StoreAddOptions& options) {
  auto store = std::make_shared<FaissStore>(std::move(embedding));
  store->add_documents(documents, options);
  return store;
}

std::size_t FaissStore::size() const {
  auto lock = read_lock();
  return docs_.size();
}

// 0 until the first vectors arrive, since they set the dimension.
int FaissStore::dim() const {
  auto lock = read_lock();
  return index_ ? index_->dim() : 0;
}

// Checks what it can before paying for the embedding, then leaves the insertion to add_embeddings.
// No lock is held while the embedder runs, so searches and other writes go on; an id taken in the
// meantime is caught by the second check there.
std::vector<std::string> FaissStore::add_documents(const std::vector<Document>& documents,
                                                   const StoreAddOptions& options) {
  std::vector<std::string> texts;
  texts.reserve(documents.size());
  for (const auto& d : documents) {
    core::check_storable_depth(d.metadata, "document metadata");
    texts.push_back(d.page_content);
  }
  // Ids are checked before the (costly) embedding and again under the lock.
  std::vector<std::string> ids = resolve_document_ids(documents, options);
  {
    auto lock = read_lock();
    std::vector<std::string> held;
    for (const auto& id : ids)
      if (row_of_.count(id)) held.push_back(id);
    if (!held.empty()) throw utils::ValueError("Tried to add ids that already exist: " + core::repr_list(held));
  }
  if (documents.empty()) return ids;
  auto vectors = embedding_->embed_documents(texts);
  // Passes on the ids already resolved. With the caller's options, add_embeddings would draw fresh
  // random ids for documents that have none, different from those checked above.
  return add_embeddings(documents, vectors, StoreAddOptions{.ids = ids});
}

// Validates the whole batch before it takes the write lock, so a bad document or vector is refused
// before any row is added. The vectors are stored as given, without normalising them.
std::vector<std::string> FaissStore::add_embeddings(const std::vector<Document>& documents,
                                                    const std::vector<std::vector<float>>& vectors,
                                                    const StoreAddOptions& options) {
  if (vectors.size() != documents.size()) {
    throw utils::ValueError("add_embeddings: got " + std::to_string(vectors.size()) + " vectors for " +
                            std::to_string(documents.size()) + " documents");
  }
  std::vector<std::string> ids = resolve_document_ids(documents, options);
  if (documents.empty()) return ids;
  // Ids repeated within the batch are caught here; the check against row_of_ further down sees
  // only ids already stored.
  std::unordered_set<std::string> seen;
  std::vector<std::string> repeated;
  for (const auto& id : ids)
    if (!seen.insert(id).second) repeated.push_back(id);
  if (!repeated.empty()) throw utils::ValueError("Tried to add ids that already exist: " + core::repr_list(repeated));
  for (const auto& d : documents) {
    if (!d.metadata.is_object() && !d.metadata.is_null()) throw utils::TypeError("document metadata must be a mapping");
    // save_local dumps the JSON in strict mode, which throws on invalid UTF-8, so one such text
    // would make later saves fail.
    if (!core::utf8_valid(d.page_content)) throw utils::ValueError("document text is not valid UTF-8");
    // index.json is read back with bounded depth: nothing deeper is ever written into it.
    core::check_storable_depth(d.metadata, "document metadata");
  }
  const size_t dim = vectors.front().size();
  if (dim == 0) throw utils::ValueError("add_embeddings: empty vector");
  std::vector<float> flat;
  flat.reserve(dim * vectors.size());
  for (const auto& v : vectors) {
    if (v.size() != dim) throw utils::ValueError("add_embeddings: vectors differ in length");
    flat.insert(flat.end(), v.begin(), v.end());
  }

  // The ids are looked up again because another thread may have added some since add_documents
  // checked. From here to the end the lock is held, so no reader sees vectors without their
  // documents.
  auto lock = write_lock();
  std::vector<std::string> held;
  for (const auto& id : ids)
    if (row_of_.count(id)) held.push_back(id);
  if (!held.empty()) throw utils::ValueError("Tried to add ids that already exist: " + core::repr_list(held));
  // The first batch fixes the dimension. Deleting every document does not lift it, because
  // delete_matching rebuilds an index of the same dimension.
  if (!index_) index_.emplace(static_cast<int>(dim));
  if (static_cast<size_t>(index_->dim()) != dim) {
    throw utils::ValueError("add_embeddings: vectors of " + std::to_string(dim) + " dimensions for an index of " +
                            std::to_string(index_->dim()));
  }
  index_->add_batch(flat);
  for (size_t i = 0; i < documents.size(); ++i) {
    Document d = documents[i];
    d.id = ids[i];
    // load_unlocked accepts only an object as metadata, so null is stored as an empty one.
    if (d.metadata.is_null()) d.metadata = Json::object();
    // Read before the push_back, docs_.size() is the row this document is about to take, the same
    // one its vector got in add_batch.
    row_of_[ids[i]] = docs_.size();
    docs_.push_back(std::move(d));
    note_added(ids[i]);
  }
  return ids;
}

// Refuses a non-empty expression instead of ignoring it, since the caller would take unfiltered
// results for filtered ones. An empty store returns before the query is embedded, which saves that
// call.
std::vector<ScoredDocument> FaissStore::similarity_search_with_score(const std::string& query,
                                                                     const StoreSearchOptions& options) {
  if (options.expr && !options.expr->empty())
    throw utils::ValueError("FAISS store: a Milvus expression cannot be applied here; pass a filter");
  if (options.k < 0) throw utils::ValueError("k must not be negative");
  if (options.k == 0 || size() == 0) return {};
  std::vector<float> vector = embedding_->embed_query(query);
  return similarity_search_by_vector(vector, options.k, options.filter);
}

// Returns up to k documents, highest inner product first. That score equals cosine similarity only
// when the stored vectors and the query have length 1.
std::vector<ScoredDocument> FaissStore::similarity_search_by_vector(const std::vector<float>& vector, int k,
                                                                    const std::optional<SearchFilter>& filter) const {
  if (k < 0) throw utils::ValueError("k must not be negative");
  auto lock = read_lock();
  if (k == 0 || !index_ || docs_.empty()) return {};
  // A filter that is present but not truthy counts as no filter.
  const bool filtered = filter && core::truthy(*filter);
  const std::int64_t total = static_cast<std::int64_t>(docs_.size());
  // Without a filter, k rows. With one, fetch more rows until k pass or every row was seen.
  std::int64_t fetch = filtered ? std::max<std::int64_t>(std::int64_t{k} * 4, 20) : k;
  // For k = 3 with a filter on 100 documents, the rounds fetch 20, 80 and then 100 rows. Each
  // round starts again with an empty list, because a larger search returns the earlier hits too.
  // The loop ends at the latest when fetch reaches total, so a filter that matches little gives
  // fewer than k results.
  while (true) {
    fetch = std::min(fetch, total);
    FlatSearchResult hits = index_->search(vector, fetch);
    std::vector<ScoredDocument> out;
    for (size_t i = 0; i < hits.ids.size() && static_cast<int>(out.size()) < k; ++i) {
      std::int64_t row = hits.ids[i];
      if (row < 0 || row >= total) continue;
      const Document& d = docs_[static_cast<size_t>(row)];
      if (filtered && !agents::memory::filter_matches(*filter, d.metadata)) continue;
      out.emplace_back(d, static_cast<double>(hits.scores[i]));
    }
    if (!filtered || static_cast<int>(out.size()) >= k || fetch >= total) return out;
    fetch *= 4;
  }
}

// Follows the order of the ids asked for and skips unknown ones, so the result can be shorter than
// the request; an id given twice yields its document twice.
std::vector<Document> FaissStore::get_by_ids(const std::vector<std::string>& ids) {
  auto lock = read_lock();
  std::vector<Document> out;
  for (const auto& id : ids) {
    auto it = row_of_.find(id);
    if (it != row_of_.end()) out.push_back(docs_[it->second]);
  }
  return out;
}

std::size_t FaissStore::delete_(const std::vector<std::string>& ids) { return delete_matching(ids, std::nullopt); }

// With a filter, an id is deleted only if its metadata matches as well. Unknown ids are passed
// over, and the result counts the documents removed, not the ids given.
std::size_t FaissStore::delete_matching(const std::vector<std::string>& ids, const std::optional<SearchFilter>& filter) {
  auto lock = write_lock();
  // The set folds repeated ids into one row, which keeps the returned count right.
  std::set<std::size_t> rows;
  for (const auto& id : ids) {
    auto it = row_of_.find(id);
    if (it == row_of_.end()) continue;
    if (filter && !agents::memory::filter_matches(*filter, docs_[it->second].metadata)) continue;
    rows.insert(it->second);
  }
  if (rows.empty()) return 0;
  // Has to run before the rebuild, because the ids are read from docs_ by their old rows.
  for (std::size_t r : rows) note_deleted(*docs_[r].id);
  // A flat index has no removal: rebuild it from the rows that stay.
  FlatIPIndex rebuilt(index_->dim());
  // Both lists are filled in the same pass, so row r of the rebuilt index again belongs to
  // kept[r]. Deleting row 1 of four turns old rows 2 and 3 into 1 and 2, which is why row_of_ is
  // built anew below.
  std::vector<float> flat;
  std::vector<Document> kept;
  for (std::size_t r = 0; r < docs_.size(); ++r) {
    if (rows.count(r)) continue;
    auto v = index_->reconstruct(static_cast<std::int64_t>(r));
    flat.insert(flat.end(), v.begin(), v.end());
    kept.push_back(std::move(docs_[r]));
  }
  if (!flat.empty()) rebuilt.add_batch(flat);
  index_ = std::move(rebuilt);
  docs_ = std::move(kept);
  row_of_.clear();
  for (std::size_t r = 0; r < docs_.size(); ++r) row_of_[*docs_[r].id] = r;
  return rows.size();
}

// ---------------------------------------------------------------------------------------------
// Saving and loading

void FaissStore::note_added(const std::string& id) {
  if (attached_dir_.empty()) return;
  added_since_[id] = ++change_seq_;
}

// An id added and then deleted stays only in deleted_since_. If it is added again, it stands in
// both maps, and merge_committed skips the committed row and takes the one from here.
void FaissStore::note_deleted(const std::string& id) {
  if (attached_dir_.empty()) return;
  added_since_.erase(id);
  deleted_since_[id] = ++change_seq_;
}

// Replaces this store's contents with the committed ones plus its own changes since it last met
// the directory. Say both started from A and B, this store deleted A and added C, and the other
// one added D: the result is B, D, C. The caller holds the write lock and has loaded the committed
// store from the locked directory.
void FaissStore::merge_committed(FaissStore& committed) {
  const int my_dim = index_ ? index_->dim() : 0;
  const int their_dim = committed.index_ ? committed.index_->dim() : 0;
  const bool mine_added = std::any_of(added_since_.begin(), added_since_.end(),
                                      [&](const auto& e) { return row_of_.count(e.first) > 0; });
  // Different dimensions matter only if this store has rows of its own to bring in. Otherwise
  // every row comes from the committed store, and its dimension is adopted.
  if (my_dim != 0 && their_dim != 0 && my_dim != their_dim && mine_added) {
    throw utils::ValueError("cannot merge with the committed FAISS store: its vectors have " +
                            std::to_string(their_dim) + " dimensions, this store's " + std::to_string(my_dim));
  }
  const int dim = their_dim != 0 ? their_dim : my_dim;
  std::vector<Document> docs;
  std::vector<float> flat;
  // Copies vector and document together, so flat and docs keep the same row order for the new
  // index.
  auto take = [&](const FaissStore& from, std::size_t row) {
    auto v = from.index_->reconstruct(static_cast<std::int64_t>(row));
    flat.insert(flat.end(), v.begin(), v.end());
    docs.push_back(from.docs_[row]);
  };
  for (std::size_t r = 0; r < committed.docs_.size(); ++r) {
    const std::string& id = *committed.docs_[r].id;
    // Skips what was deleted here and what was added here under the same id; in the second case
    // the row of this store wins.
    if (deleted_since_.count(id) || (added_since_.count(id) && row_of_.count(id))) continue;
    take(committed, r);
  }
  for (std::size_t r = 0; r < docs_.size(); ++r) {
    // Rows not added since the last meeting are left out on purpose: if they still exist, the loop
    // above has taken them from the committed store, and if they are missing there, another store
    // deleted them.
    if (added_since_.count(*docs_[r].id)) take(*this, r);
  }
  std::optional<FlatIPIndex> index;
  if (dim != 0) {
    index.emplace(dim);
    if (!flat.empty()) index->add_batch(flat);
  }
  index_ = std::move(index);
  docs_ = std::move(docs);
  row_of_.clear();
  for (std::size_t r = 0; r < docs_.size(); ++r) row_of_[*docs_[r].id] = r;
}

// Works in a fixed order: lock the directory, clear leftovers, read what others committed, take a
// snapshot, write the files, commit, record the attachment and delete old index files. Until
// index.json is renamed, a load finds the previous store if that one was readable. A store not
// attached to this directory replaces a readable one there without merging.
void FaissStore::save_local(const std::string& directory) {
  std::lock_guard save_lock(save_mutex());
  const fs::path dir(directory);
  fs::create_directories(dir);
  const std::string canonical = canonical_dir(dir);
  DirectoryLock dir_lock(dir, /*exclusive=*/true);

  // No other save runs now: temporary files are leftovers of a save that died.
  {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      if (is_temp_file_name(entry.path().filename().string())) fs::remove(entry.path(), ec);
    }
  }

  // Someone else committed since this store last met the directory: merge with what they wrote.
  // A committed store that cannot be read is never overwritten: it is kept aside first.
  std::shared_ptr<FaissStore> committed;
  bool attached_here = false;
  {
    // Held only for the comparison; the file work that follows runs without the store's lock, so
    // searches can go on.
    auto lock = read_lock();
    attached_here = attached_dir_ == canonical;
  }
  if (std::error_code ec; fs::exists(dir / kDocstoreFile, ec)) {
    auto gen = committed_generation(dir);
    if (!gen) {
      // No merge is possible here, so the save goes on with only this store's documents.
      set_aside_unreadable(dir, "index.json is not a JSON object within the depth limit");
    } else if (attached_here && *gen != attached_generation_) {
      // Equal generations mean nobody else has committed since, and the merge is skipped.
      try {
        // Calls load_unlocked because the exclusive lock is already held. load_local would open
        // the directory again and wait for a shared lock that this very call blocks, until the
        // time limit.
        committed = load_unlocked(directory, embedding_);
      } catch (const utils::ValueError& e) {
        set_aside_unreadable(dir, e.what());
      }
    }
  }

  const std::string suffix = temp_suffix();
  const fs::path index_tmp = dir / (".index.faiss" + suffix);
  const fs::path json_tmp = dir / (std::string(".") + kDocstoreFile + suffix);
  const std::string generation = new_generation();
  std::string index_file;
  std::uint64_t saved_seq = 0;
  try {
    Json docstore;
    // Copies the documents, writes the index and notes change_seq_ under one hold of the caller's
    // lock, so the three describe the same moment.
    auto write_snapshot = [&] {
      Json documents = Json::array();
      for (const auto& d : docs_)
        documents.push_back(Json{{"id", *d.id}, {"page_content", d.page_content}, {"metadata", d.metadata}});
      docstore = Json{{"format", kFormat},
                      {"version", kVersion},
                      {"generation", generation},
                      {"dim", index_ ? index_->dim() : 0},
                      {"count", docs_.size()},
                      {"index_file", nullptr},
                      {"index_sha256", nullptr},
                      {"documents", std::move(documents)}};
      if (index_) index_->write(index_tmp.string());
      saved_seq = change_seq_;
    };
    // Merging changes the store and needs the write lock, kept through the snapshot so that no
    // other change slips between the two. Without a merge a read lock is enough, and searches
    // continue while the index is written.
    if (committed) {
      auto lock = write_lock();
      merge_committed(*committed);
      write_snapshot();
    } else {
      auto lock = read_lock();
      write_snapshot();
    }
    // There is no file when the store never had vectors. index_file then stays null, which
    // load_unlocked accepts only with count 0 and dimension 0.
    if (fs::exists(index_tmp)) {
      fsync_path(index_tmp, false);
      const std::string digest = core::sha256_hex(read_file(index_tmp));
      // The name comes from the content, so a different index gets a different file and the one
      // that the current index.json names is not overwritten with other data. The full digest goes
      // into index.json for the check on load.
      index_file = "index-" + digest.substr(0, 16) + ".faiss";
      docstore["index_file"] = index_file;
      docstore["index_sha256"] = digest;
      // Has to come before the rename of index.json: a crash between the two leaves the old
      // index.json with its old index file still in place, and the new file is merely unused until
      // a later save removes it.
      fs::rename(index_tmp, dir / index_file);
    }
    // Strict mode throws on invalid UTF-8 instead of replacing characters, and it does so before
    // the commit point, so the committed index.json stays as it was.
    write_file_synced(json_tmp, docstore.dump(-1, ' ', false, Json::error_handler_t::strict));
    fs::rename(json_tmp, dir / kDocstoreFile);  // the commit point
    fsync_path(dir, true);
  } catch (...) {
    // The error code overload keeps a failed removal from throwing in place of the exception being
    // handled.
    std::error_code ec;
    fs::remove(index_tmp, ec);
    fs::remove(json_tmp, ec);
    throw;
  }
  {
    // Attached to this directory at the generation just written; changes made while the snapshot
    // was written (after saved_seq) stay recorded for the next save.
    auto lock = write_lock();
    if (!attached_here) {
      added_since_.clear();
      deleted_since_.clear();
    }
    // With saved_seq 7, changes up to number 7 are on disk and are forgotten, while an add
    // numbered 8 stays and goes into the next merge.
    std::erase_if(added_since_, [&](const auto& e) { return e.second <= saved_seq; });
    std::erase_if(deleted_since_, [&](const auto& e) { return e.second <= saved_seq; });
    attached_dir_ = canonical;
    attached_generation_ = generation;
  }
  // Index files of earlier saves are no longer referenced, and no load is running (they take the
  // directory's shared lock), so none of them is still needed.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    // After saving a store without vectors index_file is empty, so every index file goes.
    if (is_index_file_name(name) && name != index_file) fs::remove(entry.path(), ec);
  }
}

// Holds the shared lock until everything is read, so a save can neither replace index.json nor
// delete the index file halfway through. Only here is the loaded store attached to the directory;
// the temporary one that save_local loads for a merge stays unattached.
std::shared_ptr<FaissStore> FaissStore::load_local(const std::string& directory, std::shared_ptr<Embedder> embedding) {
  const fs::path dir(directory);
  if (!fs::is_directory(dir)) throw utils::Error("FAISS store directory not found: '" + directory + "'");
  DirectoryLock dir_lock(dir, /*exclusive=*/false);
  auto store = load_unlocked(directory, std::move(embedding));
  store->attached_dir_ = canonical_dir(dir);
  return store;
}

// Takes no lock itself: the caller must hold the directory's lock, shared or exclusive. It checks
// each field before using it and returns a store only if index.json, the index file and its digest
// agree.
std::shared_ptr<FaissStore> FaissStore::load_unlocked(const std::string& directory,
                                                      std::shared_ptr<Embedder> embedding) {
  const fs::path dir(directory);
  if (!fs::is_directory(dir)) throw utils::Error("FAISS store directory not found: '" + directory + "'");
  const fs::path json_path = dir / kDocstoreFile;
  if (!fs::exists(json_path)) {
    if (fs::exists(dir / "index.pkl")) {
      throw utils::ValueError("FAISS store at '" + directory +
                              "' holds a pickled document store; only the JSON document store (index.json) is read");
    }
    throw utils::Error("FAISS document store not found: '" + json_path.string() + "'");
  }
  Json docstore;
  try {
    docstore = core::parse_json_bounded(read_file(json_path));
  } catch (const utils::ValueError& e) {
    corrupt(directory, std::string("index.json is not valid JSON (") + e.what() + ")");
  } catch (const Json::exception& e) {
    corrupt(directory, std::string("index.json is not valid JSON (") + e.what() + ")");
  }
  if (!docstore.is_object()) corrupt(directory, "index.json is not an object");
  if (!docstore.contains("format") || !docstore["format"].is_string() || docstore["format"] != kFormat)
    corrupt(directory, "unknown format");
  // Compared whole: 4294967297 is no version, not version 1 read through a 32-bit cut.
  if (!docstore.contains("version") || !docstore["version"].is_number_integer() ||
      core::json_int64(docstore["version"]) != std::optional<std::int64_t>(kVersion))
    corrupt(directory, "unsupported version");
  // A missing key becomes null, which fails the integer test below.
  const Json& jdim = docstore.contains("dim") ? docstore["dim"] : Json();
  const Json& jcount = docstore.contains("count") ? docstore["count"] : Json();
  // The range is checked on the wide type, so the narrowing to int below cannot change the value.
  if (!jdim.is_number_integer() || jdim.get<long long>() < 0 || jdim.get<long long>() > 65536)
    corrupt(directory, "bad dimension");
  if (!jcount.is_number_integer() || jcount.get<long long>() < 0) corrupt(directory, "bad count");
  const int dim = jdim.get<int>();
  const auto count = static_cast<std::size_t>(jcount.get<long long>());
  if (!docstore.contains("documents") || !docstore["documents"].is_array()) corrupt(directory, "no document list");
  const Json& documents = docstore["documents"];
  if (documents.size() != count) {
    corrupt(directory, "count " + std::to_string(count) + " but " + std::to_string(documents.size()) + " documents");
  }
  auto store = std::make_shared<FaissStore>(std::move(embedding));
  if (auto g = docstore.find("generation"); g != docstore.end()) {
    if (!g->is_string()) corrupt(directory, "bad generation");
    // Comes from the same read as the documents, so it names exactly the state this store holds;
    // save_local compares it later to see whether someone else has committed.
    store->attached_generation_ = g->get<std::string>();
  }
  std::unordered_set<std::string> seen;
  for (std::size_t i = 0; i < documents.size(); ++i) {
    const Json& d = documents[i];
    const std::string where = "document " + std::to_string(i);
    // Three members, together with the three checks that follow, mean exactly these keys and no
    // others.
    if (!d.is_object() || d.size() != 3) corrupt(directory, where + " is not {id, page_content, metadata}");
    if (!d.contains("id") || !d["id"].is_string() || d["id"].get_ref<const std::string&>().empty())
      corrupt(directory, where + " has no id");
    if (!d.contains("page_content") || !d["page_content"].is_string()) corrupt(directory, where + " has no text");
    if (!d.contains("metadata") || !d["metadata"].is_object()) corrupt(directory, where + " has no metadata mapping");
    const std::string& id = d["id"].get_ref<const std::string&>();
    if (!seen.insert(id).second) corrupt(directory, "id " + core::repr_string(id) + " appears twice");
    store->docs_.push_back(Document{.page_content = d["page_content"].get<std::string>(), .metadata = d["metadata"], .id = id});
    // Position i in the list is also the row in the index file, so the order of the documents must
    // not change between save and load.
    store->row_of_[id] = i;
  }
  const Json& jfile = docstore.contains("index_file") ? docstore["index_file"] : Json();
  const Json& jdigest = docstore.contains("index_sha256") ? docstore["index_sha256"] : Json();
  if (jfile.is_null()) {
    if (count != 0 || dim != 0) corrupt(directory, "documents without an index file");
    return store;
  }
  // The name is checked before it is joined to the directory, so a value such as "../other.faiss"
  // is refused and not opened.
  if (!jfile.is_string() || !is_index_file_name(jfile.get<std::string>())) corrupt(directory, "bad index file name");
  if (!jdigest.is_string() || jdigest.get<std::string>().size() != 64) corrupt(directory, "bad index digest");
  const fs::path index_path = dir / jfile.get<std::string>();
  if (!fs::is_regular_file(index_path)) corrupt(directory, "index file " + jfile.get<std::string>() + " is missing");
  // The digest is compared before FAISS parses the file, so a truncated or swapped index is
  // reported as such.
  if (core::sha256_hex(read_file(index_path)) != jdigest.get<std::string>())
    corrupt(directory, "index file " + jfile.get<std::string>() + " does not match its digest");
  // Only a placeholder to assign to; its dimension of 1 is never used, because read() replaces it
  // or the function throws.
  FlatIPIndex index(1);
  try {
    index = FlatIPIndex::read(index_path.string());
  } catch (const std::exception& e) {
    // A cancellation has to leave as itself. Turned into corrupt(), it would make save_local set a
    // healthy store aside.
    utils::rethrow_if_cancelled(std::current_exception());
    corrupt(directory, std::string("index file unreadable (") + e.what() + ")");
  }
  if (index.dim() != dim) {
    corrupt(directory, "index has " + std::to_string(index.dim()) + " dimensions, document store says " +
                           std::to_string(dim));
  }
  // Vectors and documents are paired by row alone, so a different count would leave rows without a
  // partner.
  if (index.size() != count) {
    corrupt(directory, "index holds " + std::to_string(index.size()) + " vectors for " + std::to_string(count) +
                           " documents");
  }
  store->index_.emplace(std::move(index));
  return store;
}

}  // namespace corvantis::vectorstores::providers
