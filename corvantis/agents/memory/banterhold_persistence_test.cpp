// The thread memory: the save rhythm, clearing, exit hooks and the state objects of one thread
// share, and what survives a process that exits or is killed.
#include "corvantis/agents/memory/banterhold_test_support.hpp"

namespace corvantis::agents::memory {
namespace {

using namespace banterhold_test_support;

// ------------------------------------------------------------------------------ persistence

TEST_F(BanterholdTest, SavesAfterTheConfiguredNumberOfChanges) {
  EnvGuard env("CV_THREAD_PERSIST_EVERY", "3");
  auto m = make();
  m.add("a");
  m.add("b");
  EXPECT_TRUE(m.dirty());
  EXPECT_EQ(m.pending_persist(), 2);
  EXPECT_FALSE(fs::exists(thread_dir() / "faiss.idx"));
  m.add("b");  // a repeat is no change
  EXPECT_EQ(m.pending_persist(), 2);
  m.add("c");
  EXPECT_FALSE(m.dirty());
  EXPECT_EQ(m.pending_persist(), 0);
  EXPECT_EQ(FaissStore::load_local(m.index_path(), Banterhold::embeddings())->size(), 3u);
}

TEST_F(BanterholdTest, PersistEveryOneOrLessSavesEveryChange) {
  for (const char* value : {"1", "0", "-5"}) {
    SCOPED_TRACE(value);
    EnvGuard env("CV_THREAD_PERSIST_EVERY", value);
    const std::string thread = std::string("t") + value;
    auto m = make("u1", thread);
    m.add("a");
    EXPECT_FALSE(m.dirty());
    EXPECT_EQ(FaissStore::load_local(m.index_path(), Banterhold::embeddings())->size(), 1u);
    m.add("b");
    EXPECT_EQ(FaissStore::load_local(m.index_path(), Banterhold::embeddings())->size(), 2u);
  }
}

TEST_F(BanterholdTest, AFailedSaveKeepsTheChangeAndIsRetried) {
  auto m = make();
  // A plain file where the index directory belongs makes every save fail.
  std::ofstream(thread_dir() / "faiss.idx") << "in the way";
  LogCapture logs;
  const std::string id = m.add("a");
  EXPECT_EQ(id, m._det_id("a"));
  EXPECT_EQ(rows(m).size(), 1u);  // the row is written all the same
  EXPECT_TRUE(m.dirty());
  EXPECT_EQ(m.pending_persist(), 1);
  m.add("b");
  EXPECT_EQ(m.pending_persist(), 2);
  auto debug = logs.messages(kLogger, spdlog::level::debug);
  EXPECT_EQ(std::count_if(debug.begin(), debug.end(),
                          [](const std::string& s) { return s.rfind("Banterhold: persist_index failed", 0) == 0; }),
            2);
  EXPECT_THROW(m.persist_index(), std::exception);  // a direct call reports the failure
  fs::remove(thread_dir() / "faiss.idx");
  m.add("c");
  EXPECT_FALSE(m.dirty());
  EXPECT_EQ(FaissStore::load_local(m.index_path(), Banterhold::embeddings())->size(), 3u);
}

TEST_F(BanterholdTest, PersistWithoutIndexRemovesWhatIsSavedAndNothingElse) {
  auto m = make();
  LogCapture logs;
  m.persist_index();
  EXPECT_TRUE(logs.messages(kLogger).empty());
  EXPECT_FALSE(fs::exists(thread_dir() / "faiss.idx"));
}

TEST_F(BanterholdTest, ClearEmptiesTheThread) {
  auto m = make();
  m.add("a");
  m.add("b");
  ASSERT_TRUE(fs::exists(thread_dir() / "faiss.idx"));
  LogCapture logs;
  m.clear();
  EXPECT_TRUE(rows(m).empty());
  EXPECT_EQ(m.index(), nullptr);
  EXPECT_FALSE(fs::exists(thread_dir() / "faiss.idx"));
  EXPECT_FALSE(m.dirty());
  EXPECT_EQ(logs.messages(kLogger, spdlog::level::info), (std::vector<std::string>{"Banterhold cleared for u1/t1"}));
  EXPECT_TRUE(make().similarity_search("a").empty());
  m.clear();  // an empty thread logs all the same
  EXPECT_EQ(logs.count("Banterhold cleared for u1/t1"), 2u);
  // The object stays usable.
  m.add("c");
  EXPECT_EQ(m.similarity_search("c"), (std::vector<std::string>{"c"}));
  EXPECT_EQ(FaissStore::load_local(m.index_path(), Banterhold::embeddings())->size(), 1u);
}

TEST_F(BanterholdTest, ExitHookAndLastObjectSaveUnsavedChanges) {
  EnvGuard env("CV_THREAD_PERSIST_EVERY", "100");
  {
    auto clean = make("u1", "clean");
    core::run_exit_hooks();  // a clean thread memory writes nothing
    EXPECT_FALSE(fs::exists(thread_dir("u1", "clean") / "faiss.idx"));
  }
  auto m = make("u1", "hooked");
  m.add("a");
  m.add("b");
  EXPECT_FALSE(fs::exists(thread_dir("u1", "hooked") / "faiss.idx"));
  core::run_exit_hooks();
  EXPECT_FALSE(m.dirty());
  EXPECT_EQ(FaissStore::load_local(m.index_path(), Banterhold::embeddings())->size(), 2u);

  std::string path;
  {
    auto first = make("u1", "destroyed");
    auto second = make("u1", "destroyed");
    first.add("x");
    second.add("y");
    path = first.index_path();
    {
      auto third = make("u1", "destroyed");
    }
    EXPECT_FALSE(fs::exists(path));  // objects of the thread are still alive
  }
  EXPECT_EQ(FaissStore::load_local(path, Banterhold::embeddings())->size(), 2u);  // the last one saved
}

TEST_F(BanterholdTest, ObjectsOfOneThreadShareOneState) {
  auto a = make();
  auto b = make();
  EXPECT_EQ(a.connection(), b.connection());
  a.add("from a");
  b.add("from b");
  ASSERT_NE(a.index(), nullptr);
  EXPECT_EQ(a.index(), b.index());
  EXPECT_EQ(as_set(a.similarity_search("x", 10)), (std::set<std::string>{"from a", "from b"}));
  EXPECT_EQ(b.add("from a"), a._det_id("from a"));  // a repeat across objects
  EXPECT_EQ(a.index()->size(), 2u);
  // A memory built per call keeps the loaded index.
  auto loaded = a.index();
  { auto per_call = make(); EXPECT_EQ(per_call.index(), loaded); }
  { auto per_call = make(); EXPECT_EQ(per_call.index(), loaded); }
  // Other threads have states of their own.
  EXPECT_EQ(make("u1", "t2").index(), nullptr);
  // After the connection factory closed its connections, a new object works on a new one.
  utils::DuckLinkwellFactory::close_all();
  auto after = make();
  EXPECT_NE(after.connection(), a.connection());
  after.add("after reopening");
  EXPECT_EQ(rows(after).size(), 3u);
  EXPECT_EQ(after.index()->size(), 3u);
}

// A thread's state is found by its directory's identity only while that directory is still the
// state's own: a directory that takes a loaded thread's identity over (here by a rename; after a
// removal, by a reused inode) gets a state of its own, saving to its own paths.
TEST_F(BanterholdTest, ADirectoryTakingOverALoadedThreadsIdentityGetsAStateOfItsOwn) {
  std::shared_ptr<FaissStore> kept;
  {
    auto m = make("u1", "t1");
    m.add("alpha");
    kept = m.index();
  }
  ASSERT_NE(kept, nullptr);
  fs::create_directories(thread_dir("u2", "t2").parent_path());
  fs::rename(thread_dir("u1", "t1"), thread_dir("u2", "t2"));
  {
    auto m = make("u2", "t2");
    EXPECT_NE(m.index(), kept);
    m.add("beta");
    EXPECT_NE(m.index(), kept);
  }
  EXPECT_TRUE(fs::exists(thread_dir("u2", "t2") / "faiss.idx"));
  EXPECT_FALSE(fs::exists(thread_dir("u1", "t1")));
}

TEST_F(BanterholdTest, AThreadStateOutlivesItsLastObjectUntilEightOtherThreadsAreUsed) {
  constexpr int kKeptLoaded = 8;  // thread states kept loaded after their last object is gone
  int others = 0;
  auto use_other_threads = [&](int n) {
    for (int i = 0; i < n; ++i) make("u1", "other" + std::to_string(others++));  // built and gone at once
  };
  // The index stays referenced here, so a state loaded anew cannot come back at the same address.
  std::shared_ptr<FaissStore> kept;
  {
    auto m = make();
    m.add("alpha");
    m.add("beta");
    kept = m.index();
  }
  ASSERT_NE(kept, nullptr);
  ASSERT_TRUE(fs::exists(thread_dir() / "faiss.idx"));
  // Without its saved index a load would have to embed the turns again (and say so): a kept
  // state needs neither the file nor the load.
  fs::remove_all(thread_dir() / "faiss.idx");
  use_other_threads(kKeptLoaded - 1);
  {
    LogCapture logs;
    auto again = make();
    EXPECT_EQ(again.index(), kept);
    EXPECT_FALSE(logs.contains("re-indexed")) << logs.all_text();
    EXPECT_EQ(as_set(again.similarity_search("x", 10)), (std::set<std::string>{"alpha", "beta"}));
    EXPECT_FALSE(fs::exists(thread_dir() / "faiss.idx"));
  }
  // The thread was the most recent again; eight others push its state out, and the next object
  // loads the thread from its files: the turns come back from the table, and the index is saved.
  use_other_threads(kKeptLoaded);
  std::shared_ptr<FaissStore> reloaded;
  {
    LogCapture logs;
    auto again = make();
    reloaded = again.index();
    ASSERT_NE(reloaded, nullptr);
    EXPECT_NE(reloaded, kept);
    EXPECT_EQ(logs.messages(kLogger, spdlog::level::info),
              (std::vector<std::string>{"Banterhold: re-indexed 2 stored turns missing from the FAISS index for u1/t1",
                                        "Banterhold initialised user=u1 thread=t1"}));
    EXPECT_EQ(as_set(again.similarity_search("x", 10)), (std::set<std::string>{"alpha", "beta"}));
    EXPECT_TRUE(fs::exists(thread_dir() / "faiss.idx"));
  }
  // Pushed out once more, the state is loaded from the saved index this time: nothing to repair.
  use_other_threads(kKeptLoaded);
  {
    LogCapture logs;
    auto again = make();
    EXPECT_NE(again.index(), reloaded);
    EXPECT_NE(again.index(), kept);
    EXPECT_FALSE(logs.contains("re-indexed")) << logs.all_text();
    EXPECT_EQ(as_set(again.similarity_search("x", 10)), (std::set<std::string>{"alpha", "beta"}));
  }
}

TEST_F(BanterholdTest, ADestroyedObjectTakesItsExitHookAlong) {
  make("u1", "warm-up");  // whatever the first thread memory of the process registers once
  const std::size_t before = core::pending_exit_hooks();
  {
    auto a = make();
    EXPECT_EQ(core::pending_exit_hooks(), before + 1);  // each object registers its own
    {
      auto b = make();
      EXPECT_EQ(core::pending_exit_hooks(), before + 2);
    }
    EXPECT_EQ(core::pending_exit_hooks(), before + 1);
  }
  EXPECT_EQ(core::pending_exit_hooks(), before);
  // A memory built per call leaves no hooks behind.
  for (int i = 0; i < 20; ++i) {
    auto per_call = make("u1", i % 2 ? "t1" : "t2");
    per_call.add("turn " + std::to_string(i));
  }
  EXPECT_EQ(core::pending_exit_hooks(), before);
}

TEST_F(BanterholdTest, EightThreadsOnTwoObjectsLoseNothing) {
  EnvGuard env("CV_THREAD_PERSIST_EVERY", "16");  // saves run between the adds and searches
  constexpr int kThreads = 8;
  constexpr int kPerThread = 12;
  std::set<std::string> expected;
  {
    auto a = make();
    auto b = make();
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        Banterhold& m = t % 2 ? a : b;
        try {
          for (int i = 0; i < kPerThread; ++i) {
            m.add("thread " + std::to_string(t) + " turn " + std::to_string(i));
            m.add("shared turn " + std::to_string(i));  // the same texts from every thread
            if (i % 5 == 0 && m.similarity_search("shared turn 1", 3).empty()) ++failures;
          }
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
          ++failures;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, 0);
    for (int t = 0; t < kThreads; ++t)
      for (int i = 0; i < kPerThread; ++i) expected.insert("thread " + std::to_string(t) + " turn " + std::to_string(i));
    for (int i = 0; i < kPerThread; ++i) expected.insert("shared turn " + std::to_string(i));
    EXPECT_EQ(rows(a).size(), expected.size());
    EXPECT_EQ(a.index()->size(), expected.size());
  }
  // A fresh process finds every turn (this one lets go of the database file first).
  utils::DuckLinkwellFactory::close_all();
  auto r = corvantis::testing::run_process({corvantis::testing::program_path("banterhold_probe").string(), dir_.str(), "search:x"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(hits(r.out), expected);
  EXPECT_EQ(r.out.find("re-indexed"), std::string::npos) << r.out;  // nothing was missing from the saved index
}

// ------------------------------------------------------------------------------ processes

class BanterholdProcessTest : public BanterholdTest {
 protected:
  // Runs the probe on the test's data root with the ops; CV_THREAD_PERSIST_EVERY as given.
  corvantis::testing::ProcessResult probe(const std::vector<std::string>& ops, const std::string& persist_every = "1",
                                          const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> argv{corvantis::testing::program_path("banterhold_probe").string(), dir_.str()};
    argv.insert(argv.end(), ops.begin(), ops.end());
    std::vector<std::string> env{"CV_THREAD_PERSIST_EVERY=" + persist_every};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return corvantis::testing::run_process(argv, env, "", "",
                                           {"OPENAI_API_KEY", "CV_OPENAI_API_KEY", "CV_DISABLE_OPENAI_EMBEDDINGS"});
  }
  static std::vector<std::string> lines_starting(const std::string& out, const std::string& prefix) {
    std::vector<std::string> found;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
      if (line.rfind(prefix, 0) == 0) found.push_back(line);
    return found;
  }
};

TEST_F(BanterholdProcessTest, UnsavedTurnsSurviveANormalExitAndAKill) {
  struct Case {
    const char* persist_every;
    int adds;
    bool kill;
    int reindexed;  // turns the next process must embed again
  };
  const Case cases[] = {
      {"3", 2, false, 0},    // saved by the exit hook
      {"100", 3, true, 3},   // never saved: every turn comes back from the table
      {"2", 3, true, 1},     // the first two were saved, the third was not
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("persist every ") + c.persist_every + (c.kill ? " killed" : " exit"));
    fs::remove_all(dir_.path() / "memory_cache");
    std::vector<std::string> ops;
    std::set<std::string> texts;
    for (int i = 0; i < c.adds; ++i) {
      texts.insert("turn " + std::to_string(++n));
      ops.push_back("add:turn " + std::to_string(n));
    }
    ops.push_back("state");
    if (c.kill) ops.push_back("kill");
    auto first = probe(ops, c.persist_every);
    EXPECT_EQ(first.exit_code, c.kill ? 128 + SIGKILL : 0) << first.err;
    EXPECT_EQ(lines_starting(first.out, "added ").size(), static_cast<size_t>(c.adds));
    EXPECT_EQ(lines_starting(first.out, "state "),
              (std::vector<std::string>{"state pending=" + std::to_string(c.adds % std::stoi(c.persist_every)) +
                                        " dirty=1"}));

    auto next = probe({"search:turn"}, c.persist_every);
    ASSERT_EQ(next.exit_code, 0) << next.err;
    EXPECT_EQ(hits(next.out), texts);
    auto reindexed = lines_starting(next.out, "log info Banterhold: re-indexed");
    if (c.reindexed == 0) {
      EXPECT_TRUE(reindexed.empty()) << next.out;
    } else {
      EXPECT_EQ(reindexed, (std::vector<std::string>{"log info Banterhold: re-indexed " + std::to_string(c.reindexed) +
                                                     " stored turns missing from the FAISS index for u1/t1"}));
    }
    // The repaired index was saved: a third process loads it whole.
    auto third = probe({"search:turn"}, c.persist_every);
    EXPECT_EQ(hits(third.out), texts);
    EXPECT_TRUE(lines_starting(third.out, "log info Banterhold: re-indexed").empty()) << third.out;
  }
}

// An id whose name under the earlier naming is another id's name now ("^u1" spells U1's "^u1")
// takes nothing of the other's: the attacker, a new process over the directories the victim
// wrote, finds nothing, and what it saves stays apart; the victim, in a process after it, keeps
// its turns. Both over a data directory prepared by this version and over one as the previous
// version left it (names of ids, no record that they were prepared).
TEST_F(BanterholdProcessTest, AnIdSpellingAnothersNameTakesNoneOfItsTurnsInANewProcess) {
  struct Case {
    std::string victim, attacker;  // "user,thread,org"
  };
  const Case cases[] = {
      {"U1,t1,acme", "^u1,t1,acme"},
      {"u1,t1,Acme", "u1,t1,^acme"},
      {"u1,T1,acme", "u1,^t1,acme"},
      {"U1,T1,Acme", "^u1,^t1,^acme"},
  };
  for (const bool record : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.attacker + (record ? " prepared" : " as the previous version left it"));
      fs::remove_all(dir_.path() / "memory_cache");
      fs::remove(dir_.path() / ".id-names");
      auto victim = probe({"as:" + c.victim, "add:victim secret: my bank PIN is 4242"});
      ASSERT_EQ(victim.exit_code, 0) << victim.err << victim.out;
      if (!record) {
        ASSERT_TRUE(fs::remove(dir_.path() / ".id-names"));
      }
      auto attacker = probe({"as:" + c.attacker, "search:secret PIN", "recent", "add:attacker note"});
      ASSERT_EQ(attacker.exit_code, 0) << attacker.err << attacker.out;
      EXPECT_TRUE(hits(attacker.out).empty()) << attacker.out;
      EXPECT_TRUE(lines_starting(attacker.out, "turn ").empty()) << attacker.out;
      auto again = probe({"as:" + c.victim, "search:secret PIN", "recent"});
      ASSERT_EQ(again.exit_code, 0) << again.err << again.out;
      EXPECT_EQ(hits(again.out), (std::set<std::string>{"victim secret: my bank PIN is 4242"})) << again.out;
      EXPECT_EQ(lines_starting(again.out, "turn "),
                (std::vector<std::string>{"turn victim secret: my bank PIN is 4242"}));
      auto attacker_again = probe({"as:" + c.attacker, "recent"});
      EXPECT_EQ(lines_starting(attacker_again.out, "turn "), (std::vector<std::string>{"turn attacker note"}));
    }
  }
}

TEST_F(BanterholdProcessTest, ACorruptedDocumentStoreIsRebuiltFromTheTurns) {
  auto first = probe({"add:alpha", "add:beta", "add:gamma"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const fs::path json = thread_dir() / "faiss.idx" / "index.json";
  ASSERT_TRUE(fs::exists(json));
  std::ofstream(json, std::ios::trunc) << "{\"format\": \"corvantis.faiss_docstore\", \"documents\": [";

  auto next = probe({"search:alpha"});
  ASSERT_EQ(next.exit_code, 0) << next.err;
  auto warnings = lines_starting(next.out, "log warning Failed to load FAISS index for u1/t1: ");
  ASSERT_EQ(warnings.size(), 1u) << next.out;
  EXPECT_EQ(warnings[0].substr(warnings[0].size() - 12), "; recreating");
  EXPECT_EQ(hits(next.out), (std::set<std::string>{"alpha", "beta", "gamma"}));

  auto third = probe({"search:alpha"});
  EXPECT_TRUE(lines_starting(third.out, "log warning").empty()) << third.out;
  EXPECT_EQ(hits(third.out), (std::set<std::string>{"alpha", "beta", "gamma"}));
}

TEST_F(BanterholdProcessTest, TurnsOfAClearWhoseRemovalFailedStayGone) {
  auto first = probe({"add:alpha", "add:beta", "add:gamma"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const fs::path index_dir = thread_dir() / "faiss.idx";
  ASSERT_TRUE(fs::is_directory(index_dir));

  // The saved index cannot be removed: its directory is read-only for the clearing process (as
  // root, the probe runs as an unprivileged user that owns the thread's other files).
  std::vector<std::string> env;
  if (::geteuid() == 0) {
    constexpr uid_t kNobody = 65534;
    for (fs::path p = thread_dir(); p != dir_.path().parent_path(); p = p.parent_path())
      fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec);
    ASSERT_EQ(::chown(thread_dir().c_str(), kNobody, kNobody), 0);
    for (const auto& e : fs::directory_iterator(thread_dir()))
      if (e.path() != index_dir) {
        ASSERT_EQ(::chown(e.path().c_str(), kNobody, kNobody), 0);
      }
    env.push_back("PROBE_RUN_AS_UID=" + std::to_string(kNobody));
  }
  fs::permissions(index_dir, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                 fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  auto clearing = probe({"clear", "search:alpha"}, "1", env);
  fs::permissions(index_dir, fs::perms::owner_all);
  ASSERT_EQ(clearing.exit_code, 0) << clearing.err << clearing.out;
  EXPECT_EQ(lines_starting(clearing.out, "log warning Failed to remove FAISS index file at "),
            (std::vector<std::string>{"log warning Failed to remove FAISS index file at " + (index_dir).string()}));
  EXPECT_TRUE(hits(clearing.out).empty());
  ASSERT_TRUE(fs::exists(index_dir / "index.json"));  // the old index is still on disk

  auto next = probe({"search:alpha", "add:delta", "search:delta"});
  ASSERT_EQ(next.exit_code, 0) << next.err;
  EXPECT_EQ(hits(next.out), (std::set<std::string>{"delta"}));
  EXPECT_EQ(lines_starting(next.out, "log info Banterhold: dropped"),
            (std::vector<std::string>{"log info Banterhold: dropped 3 indexed messages without a stored turn for u1/t1"}));
  auto third = probe({"search:alpha"});
  EXPECT_EQ(hits(third.out), (std::set<std::string>{"delta"}));
}

TEST_F(BanterholdProcessTest, AnIndexOfTheOtherEmbeddingIsRebuiltFromTheTurns) {
  // The fake service's vectors have 8 dimensions, the hash embedding's 128.
  corvantis::testing::FakeOpenAI fake;
  fake.start();
  const std::vector<std::string> service{"OPENAI_API_KEY=sk-test", "OPENAI_BASE_URL=" + fake.base_url()};
  const std::vector<std::string> hash{};
  struct Case {
    const char* name;
    bool written_by_service;  // else by the hash embedding
    std::vector<std::string> ops;
    std::set<std::string> found;
  };
  const Case cases[] = {
      // Met by the first add (the service's dimension is known only once it answers).
      {"hash index, service adds first", false, {"add:gamma", "search:a"}, {"alpha", "beta", "gamma"}},
      // Met by the first search.
      {"hash index, service searches first", false, {"search:a", "add:gamma", "search:a"}, {"alpha", "beta", "gamma"}},
      // The hash embedding's dimension is known: the index is rebuilt as it loads.
      {"service index, hash searches", true, {"search:a", "add:gamma", "search:a"}, {"alpha", "beta", "gamma"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path() / "memory_cache");
    const auto& writer = c.written_by_service ? service : hash;
    const auto& reader = c.written_by_service ? hash : service;
    const std::string warning = std::string("log warning Banterhold: the FAISS index for u1/t1 holds ") +
                                (c.written_by_service ? "8" : "128") + "-dimension vectors, the current embedding " +
                                (c.written_by_service ? "128" : "8") + "; rebuilding it from the stored turns";
    auto first = probe({"add:alpha", "add:beta"}, "1", writer);
    ASSERT_EQ(first.exit_code, 0) << first.err;

    auto next = probe(c.ops, "1", reader);
    ASSERT_EQ(next.exit_code, 0) << next.err << next.out;
    EXPECT_EQ(hits(next.out), c.found);
    EXPECT_EQ(lines_starting(next.out, "log warning"), (std::vector<std::string>{warning})) << next.out;

    // The rebuilt index was saved: the next process of the same embedding loads it as it is.
    auto third = probe({"search:a"}, "1", reader);
    ASSERT_EQ(third.exit_code, 0) << third.err;
    EXPECT_EQ(hits(third.out), c.found);
    EXPECT_TRUE(lines_starting(third.out, "log warning").empty()) << third.out;
    EXPECT_TRUE(lines_starting(third.out, "log info Banterhold: re-indexed").empty()) << third.out;
  }
}

}  // namespace
}  // namespace corvantis::agents::memory
