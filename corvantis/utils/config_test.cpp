/*
 * Writes small TOML files into a temporary directory, builds Config objects from them and compares
 * lookups, the raw mapping and the error texts with what the files hold. The working directory and
 * CV_CONFIG_FILE belong to the whole process, so tests change them only through guards that live
 * for one block or test. The two wide tests form a pair: one writes a very large file and runs
 * this same program again as a child with limited processor time, and the child runs the other
 * test on that file.
 */
#include "corvantis/utils/config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "corvantis/common/exceptions.hpp"
#include "testing/support.hpp"

namespace corvantis::utils {
namespace {

using corvantis::testing::EnvGuard;
using corvantis::testing::TempDir;

// The stream is a local, so its destructor has flushed and closed the file before the caller uses
// the returned path. Opening truncates, so writing to the same path again replaces the old text.
std::filesystem::path write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return path;
}

// Runs a callback with the working directory switched to `dir`.
class CwdGuard {
 public:
  // The old directory is saved in the initialiser list, before the body switches away from it.
  // Declare the guard after the TempDir it points into, so that the process leaves that directory
  // before the TempDir is destroyed.
  explicit CwdGuard(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~CwdGuard() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// Order matters here: in TOML a key after a table header belongs to that table, so the top-level
// keys must stay above [OLLAMA]. The quoted "LITERAL.KEY" is one key with a dot in its name, while
// the bare GEMINI.MODEL makes a table GEMINI.
const char* kSettings = R"(
LLM_PROVIDER = "ollama"
ORG_ID = "acme"
LLM_TIMEOUT = 30
RATIO = 0.5
ENABLED = true
"LITERAL.KEY" = "literal"
GEMINI.MODEL = "gemini-x"

[OLLAMA]
HOST = "http://127.0.0.1:11434"
MODEL = "gemma3:27b"

[OLLAMA.OPTIONS]
num_ctx = 4096

[DEEP]
"A.B" = "mixed"

[MILVUS]
EXTRA = { search_params = { nprobe = 8 } }
LIST = [1, 2, 3]
)";

TEST(Config, ReadsFlatNestedAndDottedKeys) {
  TempDir dir;
  auto path = write_file(dir.path() / "settings.toml", kSettings);
  Config c(path);
  EXPECT_EQ(c.get("LLM_PROVIDER", "openai"), "ollama");
  EXPECT_EQ(c.get("OLLAMA.HOST", ""), "http://127.0.0.1:11434");
  EXPECT_EQ(c.get("OLLAMA.MODEL", ""), "gemma3:27b");
  EXPECT_EQ(c.get("OLLAMA.OPTIONS.num_ctx", 0), 4096);
  EXPECT_EQ(c.get("LITERAL.KEY", ""), "literal");
  EXPECT_EQ(c.get("GEMINI.MODEL", ""), "gemini-x");  // a bare TOML dotted key is a nested table
  EXPECT_TRUE(c.raw()["GEMINI"].is_object());
  // Mixes both lookup forms: DEEP is a table, and inside it the rest of the key, "A.B", is one
  // literal key. Splitting at every dot would look for a table A and miss it.
  EXPECT_EQ(c.get("DEEP.A.B", ""), "mixed");
  EXPECT_EQ(c.get("LLM_TIMEOUT", 0), 30);
  EXPECT_EQ(c.get("MILVUS.EXTRA", Json()), (Json{{"search_params", {{"nprobe", 8}}}}));
  EXPECT_EQ(c.get("MILVUS.LIST", Json()), Json::array({1, 2, 3}));
  // A table is a mapping value.
  ASSERT_TRUE(c.get("OLLAMA").has_value());
  EXPECT_TRUE(c.get("OLLAMA")->is_object());
  // Text forms of scalars.
  EXPECT_EQ(c.get_string("LLM_TIMEOUT"), "30");
  EXPECT_EQ(c.get_string("RATIO"), "0.5");
  EXPECT_EQ(c.get_string("ENABLED"), "true");
  // A table has no text form, so the answer is nullopt although the key exists.
  EXPECT_EQ(c.get_string("OLLAMA"), std::nullopt);
  EXPECT_EQ(c.source(), path.string());
}

TEST(Config, DefaultsForMissingKeys) {
  TempDir dir;
  Config c(write_file(dir.path() / "s.toml", kSettings));
  EXPECT_EQ(c.get("MISSING", "dflt"), "dflt");
  EXPECT_EQ(c.get("OLLAMA.MISSING", 7), 7);
  EXPECT_EQ(c.get("LLM_PROVIDER.SUB", "x"), "x");  // a text is not a table
  EXPECT_FALSE(c.get("OPENAI_API_KEY").has_value());
  EXPECT_EQ(c.get("", "empty"), "empty");
}

TEST(Config, LiteralDottedKeyWinsOverNestedPath) {
  // Both forms of A.B are present with different values, so the answer shows which one was taken.
  Config c = Config::from_mapping(Json{{"A", {{"B", "nested"}}}, {"A.B", "literal"}});
  EXPECT_EQ(c.get("A.B", ""), "literal");
}

TEST(Config, RawMappingHoldsEverything) {
  TempDir dir;
  Config c(write_file(dir.path() / "s.toml", kSettings));
  const Json& raw = c.raw();
  EXPECT_EQ(raw["OLLAMA"]["HOST"], "http://127.0.0.1:11434");
  EXPECT_EQ(raw["LITERAL.KEY"], "literal");
  EXPECT_EQ(raw["ORG_ID"], "acme");
}

TEST(Config, DatesBecomeText) {
  TempDir dir;
  Config c(write_file(dir.path() / "d.toml", "WHEN = 2026-01-31T12:30:00Z\nDAY = 2026-01-31\n"));
  EXPECT_EQ(c.get("DAY", ""), "2026-01-31");
  ASSERT_TRUE(c.get("WHEN")->is_string());
  // Only the date part is looked for, which leaves the exact spelling of the time and offset open.
  EXPECT_NE(c.get("WHEN")->get<std::string>().find("2026-01-31"), std::string::npos);
}

TEST(Config, ExplicitMissingFileIsAnError) {
  TempDir dir;
  // A path given explicitly has no fallback: the constructor and load_config() must both throw
  // instead of answering with empty settings.
  EXPECT_THROW(Config(dir.path() / "nope.toml"), ConfigurationError);
  EXPECT_THROW(load_config((dir.path() / "nope.toml").string()), ConfigurationError);
}

// Puts the separator before each piece except the first: repeated("a", 3, ".") gives "a.a.a", so n
// pieces make a dotted key of exactly n parts. Zero pieces give an empty string.
std::string repeated(const std::string& piece, std::size_t n, const std::string& sep = "") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (i ? sep : "") + piece;
  return out;
}

// Settings nesting beyond the limit are refused with an error naming the file, before the TOML
// parser (which recurses once per level) sees them.
TEST(Config, DeepKeysAndHeadersAreRefusedNamingTheFile) {
  TempDir dir;
  // Each text goes past 256 levels in another way. Header and key add up: 200 + 57 = 257, one too
  // many. In the inline table cases the key parts alone are enough, 10 x 40 = 400 and 3 x 100 =
  // 300, though no single key is over the limit.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"dotted key of 50,000 parts", repeated("a", 50'000, ".") + " = 1\n"},
      {"header 100,000 levels deep", "[" + repeated("a", 100'000, ".") + "]\nx = 1\n"},
      {"array-of-tables header", "[[" + repeated("a", 300, ".") + "]]\n"},
      {"dotted key 257 parts", repeated("k", 257, ".") + " = 1\n"},
      {"header plus key past the limit", "[" + repeated("h", 200, ".") + "]\n" + repeated("k", 57, ".") + " = 1\n"},
      {"quoted parts count", repeated("\"q\"", 300, ".") + " = 1\n"},
      {"dotted keys inside nested inline tables",
       "x = " + repeated("{" + repeated("b", 40, ".") + " = ", 10) + "1" + std::string(10, '}') + "\n"},
      {"arrays deeper than the limit", "x = " + std::string(300, '[') + std::string(300, ']') + "\n"},
      {"array of inline tables",
       "x = [" + repeated("{" + repeated("c", 100, ".") + " = [", 3) + "1" + repeated("]}", 3) + "]\n"},
  };
  for (const auto& c : cases) {
    auto path = write_file(dir.path() / "deep.toml", c.text);
    // The message has to be inspected, so the exception is caught by hand. ADD_FAILURE does not
    // leave the test, so the remaining cases still run when one is accepted.
    try {
      Config config(path);
      ADD_FAILURE() << c.name << ": expected ConfigurationError";
    } catch (const ConfigurationError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(path.string()), std::string::npos) << c.name << ": " << what;
      // This is kMaxSettingsDepth written out as text; changing the constant means changing this
      // and the sizes of the cases above.
      EXPECT_NE(what.find("256"), std::string::npos) << c.name << ": " << what;
    }
  }
}

// Dots and brackets inside strings, comments and values are not nesting; files within the
// limit read as before.
TEST(Config, DotsInStringsCommentsAndValuesAreNotNesting) {
  TempDir dir;
  // With 400 parts this is well over the limit, so counting its dots as nesting in any of the
  // places below would get the file refused.
  const std::string dots = repeated("x", 400, ".");
  const std::string text = "\"" + dots + "\" = \"" + dots + "\"\n" +  // a quoted key, a text
                           "'y." + dots + "' = 1.5\n" +               // a literal key, a float
                           "# " + dots + " [" + dots + "]\n" +        // a comment
                           "ML = \"\"\"\n[" + dots + "]\n" + dots + " = 1\n\"\"\"\n" +  // multi-line text
                           "LIT = '''\n[" + dots + "]\n'''\n" +
                           "ESC = \"a\\\"" + dots + "\"\n" +
                           "Q = \"\"\"x\"\"\"\"\n" +
                           "T = 07:32:00.999\n" +
                           "F = [1.5, 2.5, {a.b = 3.25}]\n" +
                           "[" + repeated("h", 100, ".") + "]\n" + repeated("k", 150, ".") + " = 7\n";
  auto path = write_file(dir.path() / "ok.toml", text);
  Config c(path);
  EXPECT_EQ(c.raw()[dots], dots);
  EXPECT_EQ(c.raw()["y." + dots], 1.5);
  EXPECT_EQ(c.raw()["ESC"], "a\"" + dots);
  // The value ends in four quotes. TOML lets a quote stand directly before the closing three, so
  // the first of the four belongs to the text.
  EXPECT_EQ(c.raw()["Q"], "x\"");
  // TOML drops a line break that directly follows the opening quotes, so the text begins at the
  // bracket.
  EXPECT_EQ(c.raw()["ML"], "[" + dots + "]\n" + dots + " = 1\n");
  EXPECT_EQ(c.raw()["LIT"], "[" + dots + "]\n");
  EXPECT_EQ(c.get("F", Json()), Json::parse(R"([1.5, 2.5, {"a": {"b": 3.25}}])"));
  // The header gives 100 levels and the key 150, together 250 and within the limit; the joined key
  // must walk through all of them.
  EXPECT_EQ(c.get(repeated("h", 100, ".") + "." + repeated("k", 150, "."), Json()), 7);
  // A file exactly at the limit still reads.
  auto at_limit = write_file(dir.path() / "limit.toml", repeated("k", 256, ".") + " = 1\n");
  // Together with the 257-part case above this fixes the boundary. The braces matter:
  // Config(at_limit); as a statement would declare a new default-built variable called at_limit
  // and never read the file.
  EXPECT_NO_THROW(Config{at_limit});
}

TEST(Config, OversizedFileIsRefused) {
  TempDir dir;
  // The value alone is as long as the limit, so the key, quotes and line break put the file 7
  // bytes over it.
  auto path = write_file(dir.path() / "big.toml", "X = \"" + std::string(kMaxSettingsFileBytes, 'a') + "\"\n");
  try {
    Config c(path);
    FAIL() << "expected ConfigurationError";
  } catch (const ConfigurationError& e) {
    EXPECT_NE(std::string(e.what()).find("big.toml"), std::string::npos) << e.what();
  }
}

TEST(Config, MalformedFileNamesPlaceNotValue) {
  TempDir dir;
  // The string on the second line is never closed, so the parser fails there, with the value right
  // at the place of the error.
  auto path = write_file(dir.path() / "bad.toml", "GOOD = 1\nOPENAI_API_KEY = \"sk-secret-123\n");
  try {
    Config c(path);
    FAIL() << "expected ConfigurationError";
  } catch (const ConfigurationError& e) {
    std::string what = e.what();
    EXPECT_NE(what.find("bad.toml"), std::string::npos) << what;
    EXPECT_NE(what.find("line 2"), std::string::npos) << what;
    // The error must not quote the offending text: a settings file can hold keys, and an error
    // message travels to wherever errors are shown.
    EXPECT_EQ(what.find("sk-secret-123"), std::string::npos) << what;
  }
}

TEST(Config, LoadConfigSourceOrder) {
  TempDir dir;
  // Each file gives ORG_ID a different value, so the value read back tells which source was used.
  auto env_file = write_file(dir.path() / "env.toml", "ORG_ID = \"from-env\"\n");
  auto explicit_file = write_file(dir.path() / "explicit.toml", "ORG_ID = \"from-explicit\"\n");
  std::filesystem::create_directories(dir.path() / "cwd");
  write_file(dir.path() / "cwd" / "corvantis.toml", "ORG_ID = \"from-cwd\"\n");
  std::filesystem::create_directories(dir.path() / "empty");
  {
    EnvGuard env("CV_CONFIG_FILE", env_file.string());
    CwdGuard cwd(dir.path() / "cwd");
    // All three sources are available in this block, so the results show the order: an explicit
    // path first, then the variable, then the working directory.
    EXPECT_EQ(load_config(explicit_file.string()).get("ORG_ID", ""), "from-explicit");
    EXPECT_EQ(load_config().get("ORG_ID", ""), "from-env");
    EXPECT_EQ(Config().get("ORG_ID", ""), "from-env");
  }
  {
    EnvGuard env("CV_CONFIG_FILE", std::nullopt);
    CwdGuard cwd(dir.path() / "cwd");
    EXPECT_EQ(load_config().get("ORG_ID", ""), "from-cwd");
    // The default path is the bare relative name, so what it refers to depends on the working
    // directory at the time it is used.
    EXPECT_EQ(default_config_path(), std::filesystem::path("corvantis.toml"));
  }
  {
    // A variable set to an empty text counts as not set. The directory has no settings file
    // either, which leaves no source at all, and that is not an error.
    EnvGuard env("CV_CONFIG_FILE", "");
    CwdGuard cwd(dir.path() / "empty");
    Config c = load_config();
    EXPECT_TRUE(c.raw().empty());
    EXPECT_EQ(c.get("ORG_ID", "default"), "default");
    EXPECT_EQ(c.source(), "");
  }
  {
    EnvGuard env("CV_CONFIG_FILE", (dir.path() / "missing.toml").string());
    EXPECT_THROW(load_config(), ConfigurationError);
  }
}

TEST(Config, FileIsReadAfreshAtEachBuild) {
  TempDir dir;
  auto path = write_file(dir.path() / "s.toml", "ORG_ID = \"one\"\n");
  EnvGuard env("CV_CONFIG_FILE", path.string());
  EXPECT_EQ(Config().get("ORG_ID", ""), "one");
  // Same path, new content: a Config that kept an earlier result for this path would still answer
  // "one".
  write_file(path, "ORG_ID = \"two\"\n");
  EXPECT_EQ(Config().get("ORG_ID", ""), "two");
}

}  // namespace
}  // namespace corvantis::utils

namespace corvantis::utils {
namespace {

// Settings with `n` keys in one table and `n` tables of one key each, in the order the table
// keeps (the member order of the loaded mapping, which callers see).
std::string wide_settings(int n) {
  // For n = 2 this gives k0 and k1 at the top, w0 and w1 inside [wide], then [t0] and [t1] with x
  // = 0 and x = 1. The k lines come first because after a header they would fall into that table.
  std::string text;
  for (int i = 0; i < n; ++i) text += "k" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  text += "[wide]\n";
  for (int i = 0; i < n; ++i) text += "w" + std::to_string(i) + " = \"v" + std::to_string(i) + "\"\n";
  for (int i = 0; i < n; ++i) text += "[t" + std::to_string(i) + "]\nx = " + std::to_string(i) + "\n";
  return text;
}

// Loads the file named by CV_WIDE_SETTINGS_FILE (one written by wide_settings) and checks every
// member; without it, a small one of its own. Run on a large file by the test below.
TEST(ConfigWide, EveryMemberInTheTablesOrder) {
  TempDir dir;
  const char* given = std::getenv("CV_WIDE_SETTINGS_FILE");
  // The two variables go together: the count must be the n the given file was written with, as
  // every expected name and value is derived from it.
  const int n = given ? std::atoi(std::getenv("CV_WIDE_SETTINGS_COUNT")) : 300;
  const std::filesystem::path path = given ? std::filesystem::path(given) : write_file(dir.path() / "w.toml", wide_settings(n));
  // Copied on purpose: the Config is a temporary that ends with this statement, and a reference
  // into it would dangle.
  const Json raw = Config(path).raw();
  std::vector<std::string> keys;
  for (int i = 0; i < n; ++i) {
    keys.push_back("k" + std::to_string(i));
    keys.push_back("t" + std::to_string(i));
  }
  keys.push_back("wide");
  // The expected order is that of the texts, not of the numbers: k10 comes before k2, and "wide"
  // after all the t names.
  std::sort(keys.begin(), keys.end());
  // Stops the test on a wrong size, which also keeps keys[at++] below within bounds.
  ASSERT_EQ(raw.size(), keys.size());
  size_t at = 0;
  for (const auto& [key, value] : raw.items()) {
    ASSERT_EQ(key, keys[at++]);
    // Its place in the order has been checked by now; its members are checked after the loop, and
    // the number parsing below would throw on this name.
    if (key == "wide") continue;
    const int i = std::stoi(key.substr(1));
    EXPECT_EQ(key[0] == 'k' ? value : value["x"], i) << key;
  }
  const Json& wide = raw["wide"];
  ASSERT_EQ(wide.size(), static_cast<size_t>(n));
  std::string last;
  for (const auto& [key, value] : wide.items()) {
    // Starts from an empty text, which is less than any key here, so the strict comparison holds
    // for the first member and then demands rising order.
    EXPECT_LT(last, key);
    EXPECT_EQ(value, "v" + key.substr(1));
    last = key;
  }
}

// A settings file of 200,000 keys in one table and 200,000 tables loads within a generous
// budget of processor time (a minute; a load that looks each new member up among those before
// it takes many minutes on this file). The load runs in a child process of this test program
// whose processor time is limited.
TEST(ConfigWide, LoadIsLinearInTheNumberOfKeys) {
  TempDir dir;
  constexpr int kKeys = 200'000;
  const auto path = write_file(dir.path() / "wide.toml", wide_settings(kKeys));
  // The link is resolved here, in the parent. Handed over unresolved, it would name prlimit itself
  // when prlimit starts the command.
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The parent has already written the file, so the 60 seconds cover only the child's load and
  // checks. A process that exceeds the limit is ended by a signal.
  auto r = corvantis::testing::run_process(
      {"/usr/bin/prlimit", "--cpu=60", self, "--gtest_filter=ConfigWide.EveryMemberInTheTablesOrder"},
      {"CV_WIDE_SETTINGS_FILE=" + path.string(), "CV_WIDE_SETTINGS_COUNT=" + std::to_string(kKeys)});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // An exit code of 0 is not enough, since a filter that matches no test also succeeds. The filter
  // names the test above, so the two must be renamed together.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace corvantis::utils
