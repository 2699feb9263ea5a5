/*
 * Checks the common helpers through their public functions, with real directories, argument
 * vectors and log lines instead of mocks. The directory and exit-hook tests work on state that
 * lasts for the whole process, the remembered paths and the list of pending hooks, so the order of
 * their steps matters: each change is made first and the answer is then asked for again. The
 * exception and logging tests pin exact texts, so a change of wording or of class names shows up
 * here.
 */
#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "corvantis/common/canonical_dir.hpp"
#include "corvantis/common/exit_hooks.hpp"
#include "corvantis/common/hashing.hpp"
#include "corvantis/common/logging.hpp"
#include "corvantis/common/program_args.hpp"
#include "corvantis/common/exceptions.hpp"
#include "testing/log_capture.hpp"
#include "testing/support.hpp"

namespace corvantis {
namespace {

// A remembered answer is given again only while the path still leads to that directory: a link
// pointed elsewhere, a directory moved away or replaced, or a path that is no directory any more
// is resolved again.
TEST(CanonicalDirectory, FollowsLinksAndNeverServesAStaleAnswer) {
  namespace fs = std::filesystem;
  testing::TempDir tmp;
  // The temporary path may itself run through a link. The expected values are built from root, so
  // it has to be canonical before they are compared.
  const fs::path root = fs::canonical(tmp.path());
  fs::create_directories(root / "a" / "x");
  fs::create_directories(root / "b" / "x");
  fs::create_directory_symlink(root / "a", root / "link");
  const std::string via_link = (root / "link" / "x").string();

  // The first round resolves the path and stores it; the second finds the stored entry and must
  // give the same answer.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(core::canonical_directory(via_link), (root / "a" / "x").string());

  fs::remove(root / "link");
  fs::create_directory_symlink(root / "b", root / "link");
  // The path text is unchanged, but stat now reports the inode of b/x, so the entry stored for a/x
  // no longer matches and is replaced.
  EXPECT_EQ(core::canonical_directory(via_link), (root / "b" / "x").string());

  // The directory itself moved, the link following it: the old answer names nothing now.
  fs::rename(root / "b", root / "c");
  fs::remove(root / "link");
  fs::create_directory_symlink(root / "c", root / "link");
  // A rename keeps the inode, so the stored device and inode still match via_link. What rejects
  // the old answer is the second check, that root/b/x still names that directory.
  EXPECT_EQ(core::canonical_directory(via_link), (root / "c" / "x").string());

  // Replaced by a new directory at the same place.
  fs::remove_all(root / "c" / "x");
  fs::create_directory(root / "c" / "x");
  // The file system may reuse the inode number of the removed directory. The result is the same
  // either way, because the canonical text has not changed.
  EXPECT_EQ(core::canonical_directory(via_link), (root / "c" / "x").string());

  // Not a directory (any more), or nothing at all.
  fs::remove_all(root / "c" / "x");
  { std::ofstream(root / "c" / "x") << "file"; }
  // stat succeeds on the file, but S_ISDIR fails, so nullopt is returned before the remembered
  // entry is looked at.
  EXPECT_EQ(core::canonical_directory(via_link), std::nullopt);
  EXPECT_EQ(core::canonical_directory((root / "missing").string()), std::nullopt);
  EXPECT_EQ(core::canonical_directory(""), std::nullopt);
  // The explicit length keeps the NUL inside the string. Passed on as a C string, the path would
  // end there and name "a" instead.
  EXPECT_EQ(core::canonical_directory(std::string("a\0b", 3)), std::nullopt);
}

// An option's value is the next argument unless that one is an option itself; a lone "-" and
// negative numbers are values.
TEST(ProgramArgs, AValueThatLooksLikeAnOptionIsRefused) {
  // value is compared only when ok is true; the refused rows leave it empty.
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string value;
  } cases[] = {
      {{"--name", "--bogus"}, false, ""},
      {{"--name", "-x"}, false, ""},
      {{"--name", "--"}, false, ""},
      {{"--name", "-h"}, false, ""},
      {{"--name", "-1."}, false, ""},
      {{"--name", "-1e5"}, false, ""},
      {{"--name"}, false, ""},
      {{"--name", "-"}, true, "-"},
      {{"--name", "-1"}, true, "-1"},
      {{"--name", "-2.5"}, true, "-2.5"},
      {{"--name", "-.5"}, true, "-.5"},
      {{"--name", "value-with-dash"}, true, "value-with-dash"},
      {{"--name", ""}, true, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> storage{"prog"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of storage, so it must be complete by now: a later
    // insertion could move the strings and leave argv dangling.
    for (auto& s : storage) argv.push_back(s.data());
    std::ostringstream out, err;
    core::ProgramArgs args(static_cast<int>(argv.size()), argv.data(), "usage: prog [--name N]", out, err);
    ASSERT_TRUE(args.next());
    std::string value;
    const bool ok = args.text_value(value);
    EXPECT_EQ(ok, c.ok) << c.args.back();
    if (ok) {
      EXPECT_EQ(value, c.value);
      // No argument is left, which shows that the value was consumed with its option.
      EXPECT_FALSE(args.next());
    } else {
      EXPECT_EQ(args.bad(), 2);
      // c.args.back() never appears in the message: it names the option that lacks a value, then
      // gives the usage line.
      EXPECT_EQ(err.str(), "prog: option --name needs a value\nusage: prog [--name N]\n");
    }
  }
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(core::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(core::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Exceptions, HierarchyFieldsAndDescriptions) {
  auto cause = std::make_exception_ptr(utils::ValueError("bad value"));
  utils::InitializationError e("Mindmint", "LLM ping failed for openai/gpt-4o: bad value", cause);
  EXPECT_STREQ(e.what(), "LLM ping failed for openai/gpt-4o: bad value");
  EXPECT_EQ(e.component(), "Mindmint");
  // Equal exception_ptrs refer to the same exception object, so this checks identity and not just
  // equal text.
  EXPECT_EQ(e.cause(), cause);
  EXPECT_EQ(utils::describe_exception(e),
            "InitializationError: LLM ping failed for openai/gpt-4o: bad value <- ValueError: bad value");
  utils::FatalInitializationError f("VectorStore", "down");
  // A handler for InitializationError must not catch the fatal kind, while one for Error still
  // does, as the next check shows.
  static_assert(!std::is_base_of_v<utils::InitializationError, utils::FatalInitializationError>);
  EXPECT_NE(dynamic_cast<utils::Error*>(&f), nullptr);
  EXPECT_EQ(utils::exception_type_name(std::runtime_error("x")), "RuntimeError");
  // An error thrown with its cause nested is named by its own class, the cause follows.
  try {
    try {
      throw std::out_of_range("no row");
    } catch (const std::exception&) {
      // std::throw_with_nested captures the exception being handled, so it has to be called inside
      // this catch block.
      std::throw_with_nested(utils::VectorStoreError("search failed"));
    }
  } catch (const std::exception& nested) {
    EXPECT_EQ(utils::exception_type_name(nested), "VectorStoreError");
    EXPECT_EQ(utils::describe_exception(nested), "VectorStoreError: search failed <- IndexError: no row");
  }

  utils::RequestCancelled rc("u1", "t1");
  EXPECT_STREQ(rc.what(), "Request cancelled for user_id=u1, thread_id=t1");
  EXPECT_THROW(utils::rethrow_if_cancelled(std::make_exception_ptr(rc)), utils::RequestCancelled);
  EXPECT_NO_THROW(utils::rethrow_if_cancelled(std::make_exception_ptr(std::runtime_error("x"))));
}

TEST(Logging, SharedSinksCaptureAndLevels) {
  testing::LogCapture cap;
  auto a = core::get_logger("corvantis.test.a");
  EXPECT_EQ(a, core::get_logger("corvantis.test.a"));
  a->debug("detail {}", 1);
  // A lone std::string is logged as it stands and not read as a format, so its braces must
  // survive.
  a->info(std::string("literal {} braces"));
  core::log_exception(a, spdlog::level::err, "failed", std::make_exception_ptr(utils::KeyError("k")));
  auto msgs = cap.messages("corvantis.test.a");
  // An assertion that ends the test, since the indexing below would run past the end of a shorter
  // list.
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0], "detail 1");
  EXPECT_EQ(msgs[1], "literal {} braces");
  EXPECT_EQ(msgs[2], "failed\nKeyError: k");
  core::set_log_level(spdlog::level::err);
  a->warn("hidden");
  EXPECT_FALSE(cap.contains("hidden"));
}

TEST(ExitHooks, ReverseOrderOnceAndUnregister) {
  std::vector<int> order;
  // Other code in the process may have hooks pending already, so the counts below are relative to
  // this one.
  const std::size_t before = core::pending_exit_hooks();
  // The hooks hold a reference to order, so they must run or be removed before this test returns;
  // otherwise the exit handler would write to a dead vector.
  core::register_exit_hook("one", [&] { order.push_back(1); });
  auto id2 = core::register_exit_hook("two", [&] { order.push_back(2); });
  core::register_exit_hook("three", [&] {
    order.push_back(3);
    // Runs first, being the last registered; hook "one" must still run after this throw.
    throw std::runtime_error("hook failure is contained");
  });
  EXPECT_EQ(core::pending_exit_hooks(), before + 3);
  EXPECT_TRUE(core::unregister_exit_hook(id2));
  EXPECT_FALSE(core::unregister_exit_hook(id2));
  EXPECT_EQ(core::pending_exit_hooks(), before + 2);
  core::run_exit_hooks();
  // Zero and not before: the run drains the whole list, including hooks registered elsewhere.
  EXPECT_EQ(core::pending_exit_hooks(), 0u);
  core::run_exit_hooks();
  // Registered as 1, 2, 3 with 2 removed, then taken from the back: 3, 1. The second run adds
  // nothing.
  EXPECT_EQ(order, (std::vector<int>{3, 1}));
}

}  // namespace
}  // namespace corvantis
