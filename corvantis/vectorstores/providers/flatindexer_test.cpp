// The FAISS document store (real FAISS indexes in temporary directories): saving and loading, the
// directory lock, filtered searches, ids and deletion, stores shared by threads and processes, and
// stores that cannot be read.
#include "corvantis/vectorstores/providers/flatindexer_test_support.hpp"

namespace corvantis::vectorstores::providers {
namespace {

using namespace flatindexer_test_support;

// ------------------------------------------------------------------ the store

TEST(FaissStoreTest, SaveAndLoadRoundTrip) {
  TempDir dir;
  auto emb = std::make_shared<DigestEmbedder>();
  auto store = FaissStore::from_documents(sample_docs(30), emb);
  EXPECT_EQ(store->size(), 30u);
  EXPECT_EQ(store->dim(), 8);
  auto before = store->similarity_search_with_score("document number 7", {.k = 5});
  ASSERT_EQ(before.size(), 5u);
  EXPECT_EQ(before[0].first.id, "u1-7");
  EXPECT_NEAR(before[0].second, 1.0, 1e-5);

  store->save_local(dir.str());
  auto files = files_in(dir.path());
  ASSERT_EQ(files.size(), 2u) << "one index file beside the document store, no temporary files";
  EXPECT_EQ(files[1], "index.json");
  EXPECT_EQ(files[0].rfind("index-", 0), 0u);

  auto loaded = FaissStore::load_local(dir.str(), emb);
  EXPECT_EQ(loaded->size(), 30u);
  auto after = loaded->similarity_search_with_score("document number 7", {.k = 5});
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].first, before[i].first);
    EXPECT_FLOAT_EQ(after[i].second, before[i].second);
  }
  EXPECT_EQ(loaded->get_by_ids({"u1-3"}).at(0).metadata["n"], 3);
}

// A process that holds the directory lock (as during its save) until it is killed; its pid.
pid_t hold_directory_lock(const std::string& dir) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Async-signal-safe calls only in the child of a threaded process.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    const char c = 'l';
    if (::write(ready[1], &c, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  const bool locked = pid > 0 && ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  return locked ? pid : -1;
}

// Waiting for a directory another process holds locked: the wait ends when the request is
// cancelled, and after CV_FAISS_LOCK_WAIT_S with an error that names the holder (loads and saves).
// The bounds are liveness checks: without them the load would wait until the holder lets go.
TEST(FaissStoreTest, WaitingForALockedDirectoryEndsOnCancelAndAfterTheLimit) {
  TempDir dir;
  auto emb = std::make_shared<DigestEmbedder>();
  auto store = FaissStore::from_documents(sample_docs(3), emb);
  store->save_local(dir.str());
  const pid_t holder = hold_directory_lock(dir.str());
  ASSERT_GT(holder, 0);
  // The holder ends whatever happens here, so that a wait that ignores the limit ends too.
  struct Reaper {
    explicit Reaper(pid_t p) : pid(p) {}
    Reaper(const Reaper&) = delete;
    Reaper& operator=(const Reaper&) = delete;
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  };
  std::optional<Reaper> reaper(std::in_place, holder);
  {
    std::atomic<bool> cancelled{false};
    auto load = std::async(std::launch::async, [&] {
      net::CancelCheckScope scope([&] {
        if (cancelled.load()) throw utils::RequestCancelled("u1", "t1");
      });
      return FaissStore::load_local(dir.str(), emb);
    });
    EXPECT_EQ(load.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    cancelled = true;
    ASSERT_EQ(load.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_THROW(load.get(), utils::RequestCancelled);
  }
  {
    EnvGuard limit("CV_FAISS_LOCK_WAIT_S", "0.3");
    for (bool saving : {false, true}) {
      auto call = std::async(std::launch::async, [&] {
        if (saving) store->save_local(dir.str());
        else (void)FaissStore::load_local(dir.str(), emb);
      });
      ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready) << saving;
      try {
        call.get();
        ADD_FAILURE() << "no error while the directory is locked";
      } catch (const utils::Error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("is locked by pid " + std::to_string(holder)), std::string::npos) << what;
        EXPECT_NE(what.find("CV_FAISS_LOCK_WAIT_S"), std::string::npos) << what;
      }
    }
  }
  reaper.reset();
  // Once the holder is gone the directory loads again.
  EXPECT_EQ(FaissStore::load_local(dir.str(), emb)->size(), 3u);
}

TEST(FaissStoreTest, FilteredSearchFindsMatchesBeyondTheFirstCandidates) {
  auto emb = std::make_shared<DigestEmbedder>(16);
  auto store = FaissStore::from_documents(sample_docs(300, "u1"), emb);
  auto rare = sample_docs(2, "u2");
  store->add_documents(rare, {});
  auto hits = store->similarity_search("document number 5", {.k = 2, .filter = Json{{"user_id", "u2"}}});
  ASSERT_EQ(hits.size(), 2u);
  for (const auto& h : hits) EXPECT_EQ(h.metadata["user_id"], "u2");
  // Operator filters are evaluated too.
  auto ranged = store->similarity_search("x", {.k = 50, .filter = Json{{"n", {{"$lt", 3}}}, {"user_id", "u1"}}});
  EXPECT_EQ(ranged.size(), 3u);
  EXPECT_TRUE(store->similarity_search("x", {.k = 3, .filter = Json{{"user_id", "nobody"}}}).empty());
  EXPECT_THROW(store->similarity_search("x", {.k = 3, .expr = "metadata[\"a\"] == 1"}), utils::ValueError);
  EXPECT_TRUE(store->similarity_search("x", {.k = 0}).empty());
}

TEST(FaissStoreTest, DuplicateIdsAndDeletion) {
  auto emb = std::make_shared<DigestEmbedder>();
  auto store = FaissStore::from_documents(sample_docs(5), emb);
  try {
    store->add_documents(sample_docs(1), {});
    FAIL();
  } catch (const utils::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("already exist"), std::string::npos);
  }
  auto twice = sample_docs(1, "u9");
  twice.push_back(twice[0]);
  EXPECT_THROW(store->add_documents(twice, {}), utils::ValueError);
  EXPECT_EQ(store->size(), 5u);

  EXPECT_EQ(store->delete_({"u1-1", "u1-3", "missing"}), 2u);
  EXPECT_EQ(store->size(), 3u);
  auto all = store->similarity_search("document number 1", {.k = 10});
  auto ids = ids_of(all);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"u1-0", "u1-2", "u1-4"}));
  // Rows and documents still line up after the rebuild: an exact query finds its own document.
  auto exact = store->similarity_search_with_score("document number 4", {.k = 1});
  EXPECT_EQ(exact.at(0).first.id, "u1-4");
  EXPECT_NEAR(exact.at(0).second, 1.0, 1e-5);
  // Texts added through the default add_texts get the store's ids.
  auto new_ids = store->add_texts({"alpha", "beta"}, {.metadatas = {Json{{"k", 1}}, Json{{"k", 2}}}});
  EXPECT_EQ(new_ids.size(), 2u);
  EXPECT_EQ(store->get_by_ids(new_ids).size(), 2u);
}

TEST(FaissStoreTest, SavingAgainReplacesTheStoreAtomically) {
  TempDir dir;
  auto emb = std::make_shared<DigestEmbedder>();
  auto store = FaissStore::from_documents(sample_docs(3), emb);
  store->save_local(dir.str());
  store->add_documents(sample_docs(2, "u2"), {});
  store->save_local(dir.str());
  auto files = files_in(dir.path());
  ASSERT_EQ(files.size(), 2u) << "the earlier index file is removed";
  EXPECT_EQ(read_json(dir.path() / "index.json")["index_file"], files[0]);
  EXPECT_EQ(FaissStore::load_local(dir.str(), emb)->size(), 5u);

  // A save that died before its commit point leaves an index file nobody references and
  // temporary files: the committed store still loads as it was, and the next save removes them.
  fs::copy_file(dir.path() / files[0], dir.path() / "index-0123456789abcdef.faiss");
  write_text(dir.path() / ".index.json.tmp-1-2-3", "{half written");
  write_text(dir.path() / ".index.faiss.tmp-99999-0-17", "half an index");
  EXPECT_EQ(FaissStore::load_local(dir.str(), emb)->size(), 5u);
  store->save_local(dir.str());
  files = files_in(dir.path());
  ASSERT_EQ(files.size(), 2u) << "leftovers of the crashed save are gone";
  EXPECT_EQ(read_json(dir.path() / "index.json")["index_file"], files[0]);
  EXPECT_EQ(FaissStore::load_local(dir.str(), emb)->size(), 5u);
}

// Two stores attached to one directory (as two processes would be): each save merges with what
// the other committed, so neither loses the other's additions or resurrects its deletions.
TEST(FaissStoreTest, StoresSharingADirectoryMergeTheirChanges) {
  TempDir dir;
  auto emb = std::make_shared<DigestEmbedder>();
  FaissStore::from_documents(sample_docs(4, "seed"), emb)->save_local(dir.str());
  auto a = FaissStore::load_local(dir.str(), emb);
  auto b = FaissStore::load_local(dir.str(), emb);
  a->add_documents(sample_docs(3, "a"), {});
  EXPECT_EQ(a->delete_({"seed-0"}), 1u);
  b->add_documents(sample_docs(2, "b"), {});
  EXPECT_EQ(b->delete_({"seed-1"}), 1u);
  a->save_local(dir.str());
  b->save_local(dir.str());  // finds a's save and merges
  auto sorted_ids = [](std::vector<Document> docs) {
    auto ids = ids_of(docs);
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  const std::vector<std::string> both{"a-0", "a-1", "a-2", "b-0", "b-1", "seed-2", "seed-3"};
  auto loaded = FaissStore::load_local(dir.str(), emb);
  EXPECT_EQ(sorted_ids(loaded->similarity_search("x", {.k = 100})), both);
  EXPECT_EQ(sorted_ids(b->similarity_search("x", {.k = 100})), both) << "the merging store holds the merge";
  // Vectors travel with their documents through the merge.
  auto exact = loaded->similarity_search_with_score("document number 2", {.k = 1, .filter = Json{{"user_id", "a"}}});
  ASSERT_EQ(exact.size(), 1u);
  EXPECT_EQ(exact[0].first.id, "a-2");
  EXPECT_NEAR(exact[0].second, 1.0, 1e-5);

  // a saves again: it learns of b's documents and its own deletion of seed-0 still holds; b's
  // deletion of seed-1 is not undone by a, which still held seed-1.
  a->add_documents(sample_docs(1, "a2"), {});
  a->save_local(dir.str());
  auto again = sorted_ids(FaissStore::load_local(dir.str(), emb)->similarity_search("x", {.k = 100}));
  auto expected = both;
  expected.push_back("a2-0");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(again, expected);
  // A document re-added under a deleted id and changed metadata: the saver's version wins.
  EXPECT_EQ(b->delete_({"a-0"}), 1u);
  auto changed = sample_docs(1, "a");
  changed[0].metadata["n"] = 42;
  b->add_documents(changed, {});
  b->save_local(dir.str());
  auto final_store = FaissStore::load_local(dir.str(), emb);
  EXPECT_EQ(final_store->get_by_ids({"a-0"}).at(0).metadata["n"], 42);
  EXPECT_EQ(final_store->size(), expected.size());
  EXPECT_EQ(files_in(dir.path()).size(), 2u);

  // A store that never met the directory replaces what is there, as before.
  FaissStore::from_documents(sample_docs(1, "fresh"), emb)->save_local(dir.str());
  EXPECT_EQ(ids_of(FaissStore::load_local(dir.str(), emb)->get_by_ids({"fresh-0", "a-0"})),
            std::vector<std::string>{"fresh-0"});
}

// A committed store that a save cannot read (written by another program, or nested deeper than
// reads go) is never overwritten: it is kept aside under a suffix with its index files, the error
// is logged, and the saving store's documents are committed.
TEST(FaissStoreTest, AStoreThatCannotBeReadIsKeptAsideNotOverwritten) {
  struct Case {
    const char* name;
    bool attached;  // the saving store was loaded from the directory
    std::function<void(const fs::path&)> spoil;
  };
  const auto deep = [](const fs::path& d) {
    // A document whose metadata nests 600 levels, with a new generation.
    Json j = read_json(d / "index.json");
    j["generation"] = "someone-else";
    j["documents"][0]["metadata"] = Json::parse(corvantis::testing::nested_json_objects(600));
    write_text(d / "index.json", j.dump());
  };
  const std::vector<Case> cases = {
      {"nested too deep, attached", true, deep},
      {"nested too deep, never attached", false, deep},
      {"not JSON", true, [](const fs::path& d) { write_text(d / "index.json", "{\"format\": "); }},
      {"index file missing", true,
       [](const fs::path& d) {
         Json j = read_json(d / "index.json");
         j["generation"] = "someone-else";
         fs::remove(d / j["index_file"].get<std::string>());
         write_text(d / "index.json", j.dump());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    LogCapture logs;
    auto emb = std::make_shared<DigestEmbedder>();
    FaissStore::from_documents(sample_docs(3, "old"), emb)->save_local(dir.str());
    auto store = c.attached ? FaissStore::load_local(dir.str(), emb) : std::make_shared<FaissStore>(emb);
    c.spoil(dir.path());
    std::string spoiled;
    {
      std::ifstream in(dir.path() / "index.json", std::ios::binary);
      spoiled.assign(std::istreambuf_iterator<char>(in), {});
    }
    store->add_documents(sample_docs(2, "new"), {});
    store->save_local(dir.str());
    std::vector<std::string> aside;
    for (const auto& f : files_in(dir.path()))
      if (f.rfind("index.json.unreadable-", 0) == 0) aside.push_back(f);
    ASSERT_EQ(aside.size(), 1u);
    std::ifstream in(dir.path() / aside[0], std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), spoiled);
    EXPECT_TRUE(logs.contains("cannot be read", spdlog::level::err));
    EXPECT_TRUE(logs.contains("kept aside as " + aside[0], spdlog::level::err));
    auto loaded = FaissStore::load_local(dir.str(), emb);
    EXPECT_EQ(ids_of(loaded->get_by_ids({"new-0", "new-1"})), (std::vector<std::string>{"new-0", "new-1"}));
  }
}

// Loads in one thread while another saves (the directory lock works between threads too).
TEST(FaissStoreTest, LoadsNeverMeetAHalfFinishedSave) {
  TempDir dir;
  auto emb = std::make_shared<DigestEmbedder>();
  auto store = FaissStore::from_documents(sample_docs(20), emb);
  store->save_local(dir.str());
  std::atomic<bool> done{false};
  std::atomic<int> loads{0}, failures{0};
  std::string first_error;
  std::thread loader([&] {
    while (!done) {
      try {
        auto s = FaissStore::load_local(dir.str(), emb);
        if (s->size() < 20) ++failures;
        ++loads;
      } catch (const std::exception& e) {
        if (failures++ == 0) first_error = e.what();
      }
    }
  });
  for (int i = 0; i < 40; ++i) {
    store->add_documents(sample_docs(1, "w" + std::to_string(i)), {});
    store->save_local(dir.str());
  }
  done = true;
  loader.join();
  EXPECT_EQ(failures.load(), 0) << first_error;
  EXPECT_GT(loads.load(), 0);
  EXPECT_EQ(FaissStore::load_local(dir.str(), emb)->size(), 60u);
}

// Two processes saving into one directory while a third loads it: every load succeeds and the
// final store holds every document a writer had acknowledged (and none it deleted).
// CORVANTIS_FAISS_PROCESS_TEST_MS sets how long the processes run (default 2500 ms).
TEST(FaissStoreProcesses, TwoWritersAndAReaderShareOneDirectory) {
  TempDir dir;
  auto emb = std::make_shared<DigestEmbedder>(16);
  FaissStore::from_documents(sample_docs(5, "seed"), emb)->save_local(dir.str());
  std::string ms = "2500";
  if (const char* v = std::getenv("CORVANTIS_FAISS_PROCESS_TEST_MS"); v && *v) ms = v;
  const std::string worker = corvantis::testing::program_path("faiss_store_worker").string();
  std::vector<corvantis::testing::ProcessResult> results(3);
  const std::vector<std::vector<std::string>> argvs{{worker, dir.str(), "writer", "a", ms},
                                                    {worker, dir.str(), "writer", "b", ms},
                                                    {worker, dir.str(), "reader", "r", ms}};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < argvs.size(); ++i)
    threads.emplace_back([&, i] { results[i] = corvantis::testing::run_process(argvs[i]); });
  for (auto& t : threads) t.join();

  std::set<std::string> expected{"seed-0", "seed-1", "seed-2", "seed-3", "seed-4"};
  size_t acks = 0;
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(results[i].exit_code, 0) << results[i].out << results[i].err;
    std::istringstream lines(results[i].out);
    std::string word, id;
    while (lines >> word >> id) {
      if (word == "ack") {
        expected.insert(id);
        ++acks;
      } else if (word == "del") {
        expected.erase(id);
      } else {
        ADD_FAILURE() << "writer " << i << ": " << word << " " << id;
      }
    }
  }
  EXPECT_GT(acks, 10u);
  EXPECT_EQ(results[2].exit_code, 0) << results[2].out.substr(0, 2000) << results[2].err;
  EXPECT_EQ(results[2].out.find("fail"), std::string::npos) << results[2].out.substr(0, 2000);
  EXPECT_NE(results[2].out.find("loads "), std::string::npos);
  EXPECT_EQ(results[2].out.find("loads 0\n"), std::string::npos) << "the reader got to load";

  auto final_store = FaissStore::load_local(dir.str(), emb);
  std::set<std::string> held;
  for (const auto& d : final_store->similarity_search("x", {.k = 100000})) held.insert(*d.id);
  EXPECT_EQ(held, expected);
  EXPECT_EQ(files_in(dir.path()).size(), 2u) << "one index file beside index.json, no temporary files";
}

TEST(FaissStoreTest, EmptyStoreSavesAndLoads) {
  TempDir dir;
  auto emb = std::make_shared<DigestEmbedder>();
  FaissStore store(emb);
  store.save_local(dir.str());
  auto loaded = FaissStore::load_local(dir.str(), emb);
  EXPECT_EQ(loaded->size(), 0u);
  EXPECT_TRUE(loaded->similarity_search("q", {}).empty());
  loaded->add_documents(sample_docs(2), {});
  EXPECT_EQ(loaded->similarity_search("q", {}).size(), 2u);
}

TEST(FaissStoreTest, CorruptOrInconsistentStoresAreRefused) {
  auto emb = std::make_shared<DigestEmbedder>();
  TempDir other;
  FaissStore::from_documents(sample_docs(4, "o"), emb)->save_local(other.str());
  const std::string other_index = read_json(other.path() / "index.json")["index_file"];

  struct Case {
    const char* name;
    std::function<void(const fs::path& dir, Json& docstore)> mutate;  // edits files and/or the JSON
  };
  const std::vector<Case> cases = {
      {"not JSON", [](const fs::path& d, Json&) { write_text(d / "index.json", "{\"format\": "); }},
      {"not an object", [](const fs::path&, Json& j) { j = Json::array(); }},
      {"unknown format", [](const fs::path&, Json& j) { j["format"] = "pickle"; }},
      {"unknown version", [](const fs::path&, Json& j) { j["version"] = 99; }},
      {"version past 32 bits", [](const fs::path&, Json& j) { j["version"] = 4294967297ULL; }},
      {"version past 64 bits", [](const fs::path&, Json& j) { j["version"] = 18446744073709551615ULL; }},
      {"version as a real", [](const fs::path&, Json& j) { j["version"] = 1.0; }},
      {"format not a text", [](const fs::path&, Json& j) { j["format"] = 5; }},
      // The vector-data length of the index file says 2^29 floats, and the digest is updated to
      // match: the load refuses it before anything of that size is allocated.
      {"index file declares more data than it holds", [](const fs::path& d, Json& j) {
         const fs::path index = d / j["index_file"].get<std::string>();
         std::string bytes = read_text(index);
         const std::uint64_t floats = std::uint64_t{1} << 29;
         bytes.replace(37, 8, reinterpret_cast<const char*>(&floats), 8);
         write_text(index, bytes);
         j["index_sha256"] = core::sha256_hex(bytes);
       }},
      {"count differs", [](const fs::path&, Json& j) { j["count"] = 2; }},
      {"document dropped", [](const fs::path&, Json& j) {
         j["documents"].erase(j["documents"].begin());
         j["count"] = 2;
       }},
      {"repeated id", [](const fs::path&, Json& j) { j["documents"][1]["id"] = j["documents"][0]["id"]; }},
      {"metadata not a mapping", [](const fs::path&, Json& j) { j["documents"][0]["metadata"] = "x"; }},
      {"text not a text", [](const fs::path&, Json& j) { j["documents"][0]["page_content"] = 5; }},
      {"extra field", [](const fs::path&, Json& j) { j["documents"][0]["__class__"] = "os.system"; }},
      {"dimension differs", [](const fs::path&, Json& j) { j["dim"] = 16; }},
      {"index file missing", [](const fs::path& d, Json& j) { fs::remove(d / j["index_file"].get<std::string>()); }},
      {"index file altered", [](const fs::path& d, Json& j) {
         std::ofstream out(d / j["index_file"].get<std::string>(), std::ios::binary | std::ios::app);
         out << "x";
       }},
      {"index file of another store", [&](const fs::path& d, Json& j) {
         fs::copy_file(other.path() / other_index, d / other_index);
         j["index_file"] = other_index;
         j["index_sha256"] = read_json(other.path() / "index.json")["index_sha256"];
       }},
      {"index file outside the directory", [](const fs::path&, Json& j) { j["index_file"] = "../index-0123456789abcdef.faiss"; }},
      {"no index file for documents", [](const fs::path&, Json& j) { j["index_file"] = nullptr; }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    FaissStore::from_documents(sample_docs(3), emb)->save_local(dir.str());
    Json docstore = read_json(dir.path() / "index.json");
    c.mutate(dir.path(), docstore);
    if (std::string(c.name) != "not JSON") write_text(dir.path() / "index.json", docstore.dump());
    try {
      FaissStore::load_local(dir.str(), emb);
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const utils::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("is corrupt or inconsistent"), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

TEST(FaissStoreTest, PickledStoresAreNeverRead) {
  TempDir dir;
  write_text(dir.path() / "index.faiss", "not read");
  write_text(dir.path() / "index.pkl", "\x80\x04\x95 pickled objects");
  EXPECT_THROW(FaissStore::load_local(dir.str(), std::make_shared<DigestEmbedder>()), utils::ValueError);
  TempDir empty;
  EXPECT_THROW(FaissStore::load_local(empty.str(), std::make_shared<DigestEmbedder>()), utils::Error);
  EXPECT_THROW(FaissStore::load_local((empty.path() / "nothing").string(), std::make_shared<DigestEmbedder>()),
               utils::Error);
}

TEST(FaissStoreTest, ConcurrentReadersAndOneWriter) {
  TempDir dir;
  auto emb = std::make_shared<DigestEmbedder>(32);
  auto store = FaissStore::from_documents(sample_docs(200), emb);
  std::atomic<bool> stop{false};
  std::atomic<int> searches{0};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      while (!stop) {
        auto hits = store->similarity_search_with_score("document number " + std::to_string(t), {.k = 3});
        if (hits.size() != 3 || hits[0].first.id != "u1-" + std::to_string(t)) ++bad;
        ++searches;
      }
    });
  }
  for (int batch = 0; batch < 20; ++batch) {
    auto docs = sample_docs(10, "w" + std::to_string(batch));
    for (auto& d : docs) d.page_content = "writer " + *d.id;  // texts unlike the readers' queries
    store->add_documents(docs, {});
    if (batch % 5 == 0) store->delete_({"w" + std::to_string(batch) + "-0"});
    if (batch % 7 == 0) store->save_local(dir.str());
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(searches.load(), 0);
  EXPECT_EQ(store->size(), 200u + 200u - 4u);
  store->save_local(dir.str());
  EXPECT_EQ(FaissStore::load_local(dir.str(), emb)->size(), store->size());
}

}  // namespace
}  // namespace corvantis::vectorstores::providers
