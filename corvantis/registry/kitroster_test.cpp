/*
 * Checks the tool registry at two levels: in process, by registering and loading tools and reading
 * back both the results and the captured log lines, and from outside, by running the
 * corvantis-kitroster program and reading its output and exit status. Small helpers build tools
 * and configurations, and shipped_tools() works out the expected tool order from the directory
 * itself, so the loading tests and the program tests share one expectation. A LogCapture has to be
 * alive before the call whose lines it is to count, which is why its place differs from test to
 * test. Most registries are separate instances; a single test touches the shared one, whose state
 * lasts for the whole process.
 */
#include "corvantis/registry/kitroster.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "corvantis/core/tools.hpp"
#include "corvantis/common/exceptions.hpp"
#include "testing/fake_openai.hpp"
#include "testing/log_capture.hpp"
#include "testing/support.hpp"

namespace corvantis::registry {
namespace {
namespace fs = std::filesystem;
using core::Tool;
using testing::LogCapture;

// Returns its input unchanged when called. Two calls with the same name give two distinct objects,
// so the tests can tell by pointer which registration a lookup returned.
core::ToolPtr text_tool(const std::string& name, const std::string& description) {
  return Tool::make(name, [](const std::string& s) -> Json { return s; }, description);
}

// Without an argument tools_dir stays unset, so a load has no configured directory to fall back on
// and adds just the shipped tools and any directory named in the call.
utils::AgentConfig plain_config(std::optional<std::string> tools_dir = std::nullopt) {
  utils::AgentConfig c;
  c.tools_dir = std::move(tools_dir);
  return c;
}

// The directory of prebuilt modules is fixed at compile time by the macro. Tests copy modules out
// of it into a temporary directory, so each one controls exactly what a load sees.
fs::path fixture(const std::string& name) { return fs::path(CORVANTIS_TOOL_FIXTURES) / (name + ".so"); }

// The shipped tool modules and the tools each one binds, alphabetically by binding name.
const std::map<std::string, std::vector<std::string>> kShippedModules = {
    {"calculator", {"calculator"}},
    {"memory_tools",
     {"delete_banterhold", "delete_commonvault", "delete_guildvault", "delete_personvault", "save_banterhold",
      "save_commonvault", "save_guildvault", "save_personvault", "search_banterhold", "search_commonvault",
      "search_guildvault", "search_personvault", "summarize_any_memory"}}};

// The shipped tools in registration order: module by module, in the order the file system lists
// the shipped directory (the registry sorts nothing there).
std::vector<std::string> shipped_tools() {
  std::vector<std::string> out;
  size_t modules = 0;
  // The order of a directory listing is unspecified, so it cannot be written down as a constant.
  // Walking the same unchanged directory with the same name pattern gives the order in which the
  // registry meets the modules.
  for (const auto& e : fs::directory_iterator(Kitroster::shipped_tools_dir())) {
    auto name = tool_module_name(e.path().filename().string());
    if (!name) continue;
    auto it = kShippedModules.find(*name);
    // An unknown module is a non-fatal failure and adds no names, so a new shipped module has to
    // be entered in kShippedModules, and the tool totals in the closing-line checks must be raised
    // with it.
    if (it == kShippedModules.end()) {
      ADD_FAILURE() << "unexpected module in the shipped tool directory: " << e.path();
      continue;
    }
    ++modules;
    out.insert(out.end(), it->second.begin(), it->second.end());
  }
  // The loop catches modules that are not in the table; this count catches the reverse, a table
  // entry with no file in the directory.
  EXPECT_EQ(modules, kShippedModules.size()) << "a shipped tool module is missing";
  return out;
}

// The first list is taken by value, so the result is built in the copy and the caller's list stays
// as it was.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Names in list form, as log lines and the program show them: ['a', 'b'].
std::string repr(const std::vector<std::string>& names) {
  std::string out = "[";
  // The opening quote goes with the separator: for a and b the pieces are 'a' and then , 'b',
  // giving ['a', 'b']. An empty list gives []. Quotes inside a name are not escaped.
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", '" : "'") + names[i] + "'";
  return out + "]";
}

// The closing line of a load lists the registered names sorted.
std::string sorted_repr(std::vector<std::string> names) {
  // Sorts its own copy, because callers go on using the same list in registration order.
  std::sort(names.begin(), names.end());
  return repr(names);
}

TEST(Kitroster, SharedInstanceIsBuiltOnceWithDeprecationWarning) {
  // The capture must precede the first get_instance() of the process, since the warning and the
  // initialisation line are written once. A test that used the shared registry earlier in the same
  // process would bring both counts down to 0.
  LogCapture cap;
  Kitroster& a = Kitroster::get_instance();
  Kitroster& b = Kitroster::get_instance();
  EXPECT_EQ(&a, &b);
  EXPECT_TRUE(a.is_shared());
  EXPECT_EQ(cap.count("Kitroster() without config is deprecated. Pass AgentConfig explicitly."), 1u);
  EXPECT_EQ(cap.count("Kitroster initialized (singleton=True)"), 1u);
  // This tool stays in the shared registry until the process ends, so a later test on that
  // registry would find it there.
  a.register_tool(text_tool("shared_probe", "seen through every reference"));
  EXPECT_EQ(b.get_tool("shared_probe"), a.get_tool("shared_probe"));
}

TEST(Kitroster, SeparateInstancesShareNothing) {
  LogCapture cap;
  Kitroster one(plain_config());
  Kitroster two(plain_config());
  one.register_tool(text_tool("x", "X"));
  EXPECT_EQ(two.get_tool("x"), nullptr);
  EXPECT_FALSE(one.is_shared());
  // Each construction with a configuration writes its own line, hence 2 for the two registries,
  // and neither brings the deprecation warning.
  EXPECT_EQ(cap.count("Kitroster initialized (singleton=False)"), 2u);
  EXPECT_FALSE(cap.contains("deprecated"));
}

TEST(Kitroster, ReRegistrationReplacesAndKeepsPosition) {
  Kitroster reg(plain_config());
  auto a1 = text_tool("a", "first a");
  auto b = text_tool("b", "B");
  auto a2 = text_tool("a", "second a");
  LogCapture cap;
  reg.register_tool(a1);
  reg.register_tool(b);
  reg.register_tool(a2);
  EXPECT_EQ(reg.list_tools(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(reg.get_tool("a"), a2);
  EXPECT_EQ(cap.count("Tool with name 'a' is already registered. Overriding."), 1u);
  // A replacement is logged as a registration too: a is registered twice, so this line appears
  // twice, while the override warning appears once.
  EXPECT_EQ(cap.count("Registered tool: a"), 2u);
  auto all = reg.as_langchain_tools();
  ASSERT_EQ(all.size(), 2u);
  // Comparing pointers shows that the registry hands out the replacing object itself, in the
  // position the first a had.
  EXPECT_EQ(all[0], a2);
  EXPECT_EQ(all[1], b);
  EXPECT_THROW(reg.register_tool(nullptr), utils::TypeError);
}

TEST(Kitroster, BlankDescriptionsAreRepaired) {
  Kitroster reg(plain_config());
  LogCapture cap;
  // Three spaces count as blank, just like an empty description, so the documentation text takes
  // over.
  auto documented = text_tool("documented", "   ");
  documented->set_doc("  line one\n    line two");
  reg.register_tool(documented);
  // The text is taken over verbatim: the leading spaces and the indentation of the second line
  // survive.
  EXPECT_EQ(documented->description(), "  line one\n    line two");
  EXPECT_EQ(documented->doc(), "  line one\n    line two");

  auto bare = text_tool("bare", "");
  reg.register_tool(bare);
  EXPECT_EQ(bare->description(), "No description provided.");
  // With neither description nor documentation, both accessors read as the default text after
  // registration.
  EXPECT_EQ(bare->doc(), "No description provided.");
  EXPECT_EQ(cap.count("Tool 'bare' has invalid or missing 'description' field. Using default description: "
                      "No description provided."),
            1u);

  auto fine = text_tool("fine", "Does things.");
  fine->set_doc("ignored");
  // A description that is not blank wins over documentation text; the repair leaves it alone.
  reg.register_tool(fine);
  EXPECT_EQ(fine->description(), "Does things.");

  // Blank by the Unicode rules: no-break, em and ideographic spaces, NEL and the separators.
  for (const char* spaces : {"\u00a0", "\u2003 \u3000", "\u0085\u2028\u2029", "\x1c\x1f"}) {
    // Reusing one name is harmless here: each round replaces the previous tool, and the check
    // reads the tool object rather than the registry.
    auto spaced = text_tool("spaced", spaces);
    reg.register_tool(spaced);
    EXPECT_EQ(spaced->description(), "No description provided.") << spaces;
  }
  // Not white space: zero-width space, and a character that merely looks blank.
  for (const char* visible : {"\u200b", "\u2800"}) {
    auto kept = text_tool("kept", visible);
    reg.register_tool(kept);
    EXPECT_EQ(kept->description(), visible);
  }
}

TEST(Kitroster, LookupsAndListings) {
  Kitroster reg(plain_config());
  LogCapture cap;
  EXPECT_EQ(reg.get_tool("nothing"), nullptr);
  EXPECT_TRUE(cap.contains("get_tool(nothing) -> not found"));
  EXPECT_TRUE(reg.list_tools().empty());
  EXPECT_TRUE(reg.as_langchain_tools().empty());
  EXPECT_EQ(reg.inspect_tools(), "No tools are currently registered.");
  // With no tools the fixed sentence is returned without the counting line being logged.
  EXPECT_FALSE(cap.contains("Inspecting tools"));

  auto a = text_tool("a", "A");
  reg.register_tool(a);
  // Drops the lines written by the registration, so that the warnings read below come from the
  // lookup alone.
  cap.clear();
  // Names are looked up one by one with no removal of duplicates: a, a, z gives the same tool
  // twice, and z costs one warning instead of a null entry.
  auto got = reg.get_tools_by_names({"a", "a", "z"});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], a);
  EXPECT_EQ(got[1], a);
  EXPECT_EQ(cap.messages("", spdlog::level::warn), (std::vector<std::string>{"Requested tool 'z' not found in registry."}));
  cap.clear();
  EXPECT_TRUE(reg.get_tools_by_names({}).empty());
  // An empty request writes nothing at all, at any level captured.
  EXPECT_TRUE(cap.records().empty());
  EXPECT_TRUE(cap.messages().empty());
  reg.list_tools();
  EXPECT_TRUE(cap.contains("list_tools: returning 1 tools"));
}

TEST(Kitroster, InspectToolsAndRegistryTool) {
  Kitroster reg(plain_config());
  reg.register_tool(text_tool("x", "X"));
  reg.register_tool(text_tool("y", "Y"));
  LogCapture cap;
  EXPECT_EQ(reg.inspect_tools(), "x: X\ny: Y");
  EXPECT_TRUE(cap.contains("Inspecting tools, count: 2"));
  // The extra argument changes nothing in the result. It is logged in tuple form, so a single item
  // carries a trailing comma: ('extra',).
  EXPECT_EQ(reg.inspect_tools(Json::array({"extra"})), "x: X\ny: Y");
  EXPECT_TRUE(cap.contains("Received unexpected positional arguments in inspect_tools: ('extra',)"));
  EXPECT_EQ(reg.inspect_tools(Json::array(), Json{{"k", 1}}), "x: X\ny: Y");
  EXPECT_TRUE(cap.contains("Received unexpected arguments in inspect_tools: {'k': 1}"));

  auto rt = reg.as_langchain_registry_tool();
  EXPECT_EQ(rt->name(), "kitroster");
  EXPECT_EQ(rt->description(), "List all registered tools");
  // Creating the registry tool does not register it; the list still holds x and y, so the tool
  // never lists itself here.
  EXPECT_EQ(reg.list_tools(), (std::vector<std::string>{"x", "y"}));
  // Registered after rt was made, yet it shows up in the call below, because the tool reads the
  // live map and not a snapshot.
  reg.register_tool(text_tool("z", "Z"));
  EXPECT_EQ(rt->invoke(Json("anything")), Json("x: X\ny: Y\nz: Z"));
  EXPECT_EQ(cap.count("Received unexpected positional arguments in inspect_tools: ('anything',)"), 1u)
      << cap.all_text();
  EXPECT_NE(rt, reg.as_langchain_registry_tool());
}

TEST(Kitroster, RegistryToolInputReachesInspectTools) {
  Kitroster reg(plain_config());
  reg.register_tool(text_tool("x", "X"));
  auto rt = reg.as_langchain_registry_tool();
  // A mapping with one key passes on its value whatever the key is called, and the value keeps its
  // type: 5 is logged as (5,), without quotes. An empty string still counts as an argument,
  // whereas null and an empty mapping mean no argument and so no warning.
  struct Case {
    Json input;
    std::optional<std::string> warning;  // the positional arguments as logged, or none
  } cases[] = {{Json("anything"), "('anything',)"},
               {Json{{"__arg1", "q"}}, "('q',)"},
               {Json{{"query", 5}}, "(5,)"},
               {Json(""), "('',)"},
               {Json(nullptr), std::nullopt},
               {Json::object(), std::nullopt}};
  for (auto& c : cases) {
    LogCapture cap;
    EXPECT_EQ(rt->invoke(c.input), Json("x: X")) << c.input.dump();
    if (c.warning) {
      EXPECT_EQ(cap.count("Received unexpected positional arguments in inspect_tools: " + *c.warning), 1u)
          << c.input.dump() << "\n" << cap.all_text();
    } else {
      EXPECT_FALSE(cap.contains("unexpected")) << c.input.dump();
    }
  }
  // Two keys cannot be reduced to the single positional argument, so the call is refused instead
  // of one of them being picked.
  EXPECT_THROW(rt->invoke(Json{{"a", "1"}, {"b", "2"}}), utils::TypeError);
}

TEST(Kitroster, RegistryToolOutlivesItsRegistry) {
  core::ToolPtr rt;
  core::ToolPtr kept;
  {
    auto reg = std::make_unique<Kitroster>(plain_config());
    kept = text_tool("kept", "still listed");
    reg->register_tool(kept);
    rt = reg->as_langchain_registry_tool();
    // overwrite the freed storage with another registry so a dangling read would list it
    reg.reset();
    auto other = std::make_unique<Kitroster>(plain_config());
    other->register_tool(text_tool("intruder", "must not appear"));
    LogCapture cap;
    // The listing shows that the tool still owns the map, and the captured warning shows that its
    // logger also still works after the registry is gone.
    EXPECT_EQ(rt->invoke(Json("anything")), Json("kept: still listed"));
    EXPECT_TRUE(cap.contains("Received unexpected positional arguments in inspect_tools: ('anything',)"));
  }
  // By now the second registry has been destroyed as well, and the answer is the same.
  EXPECT_EQ(rt->invoke(Json::object()), Json("kept: still listed"));
}

TEST(Kitroster, FlattenSettings) {
  Json data = Json::parse(R"({"llm": {"provider": "openai", "stream": true}, "debug": false})");
  // Keys come out in input order; sorting would have put DEBUG first. Booleans become the texts
  // True and False, not JSON booleans.
  EXPECT_EQ(_flatten_toml_config(data).dump(), R"({"LLM_PROVIDER":"openai","LLM_STREAM":"True","DEBUG":"False"})");
  // The parent key is joined in front and upper-cased with the rest: app and port give APP_PORT.
  // The number stays a number.
  EXPECT_EQ(_flatten_toml_config(Json{{"port", 8}}, "app").dump(), R"({"APP_PORT":8})");
  // Different paths can flatten to one key: a_b and a.b both give A_B. The later entry wins, so 2
  // replaces 1.
  EXPECT_EQ(_flatten_toml_config(Json::parse(R"({"a_b": 1, "a": {"b": 2}})")).dump(), R"({"A_B":2})");
  EXPECT_EQ(_flatten_toml_config(Json::parse(R"({"Server": {"Host": "h"}})")).dump(), R"({"SERVER_HOST":"h"})");
  // An empty mapping has no leaves and leaves no key behind. A list is itself a leaf, so the
  // mapping inside it is not flattened and its x stays lower case.
  EXPECT_EQ(_flatten_toml_config(Json::parse(R"({"e": {}, "l": [{"x": 1}]})")).dump(), R"({"L":[{"x":1}]})");
  EXPECT_EQ(_flatten_toml_config(Json::object()).dump(), "{}");
  // Upper case by the Unicode rules: full mappings, title-case digraphs, other scripts.
  EXPECT_EQ(_flatten_toml_config(Json::parse(R"({"stra\u00dfe": {"gr\u00f6\u00dfe": 1}, "\u01c6": 2, "\u0444": 3})")),
            Json::parse(R"({"STRASSE_GR\u00d6SSE": 1, "\u01c4": 2, "\u0424": 3})"));
  EXPECT_THROW(_flatten_toml_config(Json::array()), utils::TypeError);
}

TEST(Kitroster, ToolModuleNamePattern) {
  // The name is matched as short as possible, so a.b.py gives a. The middle part needs a character
  // after its dot, so in a..so the first dot falls to the name, giving "a.". A name needs at least
  // one character, which rules out .so, and a dot in the pattern does not match a line break.
  struct Case {
    const char* file;
    std::optional<std::string> name;
  } cases[] = {{"pdf_creator.py", "pdf_creator"},
               {"pdf_creator.cpython-311-x86_64-linux-gnu.so", "pdf_creator"},
               {"calculator.so", "calculator"},
               {"a.b.py", "a"},
               {"x.pyd", "x"},
               {"notes.txt", std::nullopt},
               {"cache.pyc", std::nullopt},
               {".so", std::nullopt},
               {"a..so", "a."},
               {"a.x.so", "a"},
               {"x.so.py", "x"},
               {"x\n.py", std::nullopt},
               {".hidden.x.py", ".hidden"}};
  for (auto& c : cases) EXPECT_EQ(tool_module_name(c.file), c.name) << c.file;
  // A long name is read in one pass.
  EXPECT_EQ(tool_module_name(std::string(100000, 'a') + ".py"), std::string(100000, 'a'));
}

TEST(Kitroster, LoadsModulesFromACustomDirectory) {
  testing::TempDir dir;
  for (auto* m : {"good_tools", "failing_tools", "no_entry", "pandas_explorer", "empty_tools"})
    fs::copy_file(fixture(m), dir.path() / (std::string(m) + ".so"));
  // Holds the same tools as good_tools under a name the loader passes over; the check below that
  // no log line mentions __init__ would catch it being loaded.
  fs::copy_file(fixture("good_tools"), dir.path() / "__init__.so");
  std::ofstream(dir.path() / "notes.txt") << "not a module";
  std::ofstream(dir.path() / "cache.pyc") << "";
  // This name fits the module pattern, unlike the two files above, so it is considered and then
  // skipped for want of a loader, with a log line of its own.
  std::ofstream(dir.path() / "script.py") << "print('never run')";
  fs::create_directory(dir.path() / "__pycache__");

  Kitroster reg(plain_config());
  LogCapture cap;
  reg.load_tools_from_directory(dir.str());
  const std::string d = dir.str();

  // shipped first, then the custom module's tools in alphabetical order of their bindings
  const auto expected = concat(shipped_tools(), {"shout", "documented", "echo"});
  EXPECT_EQ(reg.list_tools(), expected);
  EXPECT_EQ(reg.get_tool("documented")->description(), "  First line.\n  Second line.");
  EXPECT_TRUE(cap.contains("Loading shipped tools from: " + Kitroster::shipped_tools_dir()));
  EXPECT_TRUE(cap.contains("Loading tools from custom directory: " + d));
  EXPECT_TRUE(cap.contains("Loading tools from directory: " + d));
  // Depends on pandas not being found: there is no deps directory beside the copied modules, and
  // the dynamic loader must not find libpandas.so either.
  EXPECT_EQ(cap.count("Skipping tool 'pandas_explorer' due to missing deps: pandas"), 1u);
  // The two kinds of failure differ in level: a library without the entry point is a warning, one
  // whose code throws is an error that also carries the exception's type and text.
  EXPECT_TRUE(cap.contains("Failed to load optional tool module no_entry: ", spdlog::level::warn));
  EXPECT_TRUE(cap.contains("Failed to load tool module failing_tools: tool module exploded\nRuntimeError: tool module exploded",
                           spdlog::level::err));
  EXPECT_EQ(cap.count("No valid Tool instances found in empty_tools"), 1u);
  EXPECT_EQ(cap.count("Loader missing for tool module " + (dir.path() / "script.py").string() + "; skipping"), 1u);
  EXPECT_FALSE(cap.contains("notes"));
  EXPECT_FALSE(cap.contains("__init__"));
  EXPECT_EQ(cap.count("Loaded module: corvantis.agents.tools.calculator"), 1u);
  EXPECT_EQ(cap.count("Loaded module: corvantis.agents.tools.memory_tools"), 1u);
  // 17 is 1 calculator tool, 13 memory tools and 3 from good_tools. The closing line sorts the
  // names, while list_tools() above keeps registration order.
  EXPECT_TRUE(cap.contains("Tool loading complete: 17 tools registered: " + sorted_repr(expected))) << cap.all_text();
}

TEST(Kitroster, ALibraryThatCannotBeOpenedEndsTheLoad) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "broken.so") << "this is not a shared library";
  Kitroster reg(plain_config());
  LogCapture cap;
  // Caught by hand instead of with EXPECT_THROW, because the message is examined too: it has to
  // name the file that could not be opened.
  try {
    reg.load_tools_from_directory(dir.str());
    ADD_FAILURE() << "the load went on past a library that cannot be opened";
  } catch (const utils::Error& e) {
    EXPECT_NE(std::string(e.what()).find("broken.so"), std::string::npos) << e.what();
  }
  // What was loaded before stays registered; the closing line is not written, nor is the file
  // reported as an optional module that failed.
  EXPECT_EQ(reg.list_tools(), shipped_tools());
  EXPECT_FALSE(cap.contains("Tool loading complete")) << cap.all_text();
  EXPECT_FALSE(cap.contains("Failed to load optional tool module broken")) << cap.all_text();
  // It is opened before its packages are checked: a tool whose packages are missing ends the
  // load the same way when its file is no library.
  testing::TempDir deps;
  std::ofstream(deps.path() / "pandas_explorer.so") << "not a library either";
  // A second capture keeps this load apart from the first. The shipped modules are loaded again
  // beforehand, and the failure comes from the library placed in deps.
  LogCapture cap2;
  EXPECT_THROW(reg.load_tools_from_directory(deps.str()), utils::Error);
  EXPECT_FALSE(cap2.contains("due to missing deps")) << cap2.all_text();
}

TEST(Kitroster, ReloadingRunsFileModulesAgainButNotImportedOnes) {
  testing::TempDir dir;
  fs::copy_file(fixture("good_tools"), dir.path() / "good_tools.so");
  Kitroster reg(plain_config());
  reg.load_tools_from_directory(dir.str());
  // Keeping these pointers also keeps the old objects alive, so a newly made tool cannot land at
  // the same address and pass for the old one.
  auto echo1 = reg.get_tool("echo");
  auto calc1 = reg.get_tool("calculator");
  auto summarize1 = reg.get_tool("summarize_any_memory");
  reg.load_tools_from_directory(dir.str());
  EXPECT_NE(reg.get_tool("echo"), echo1) << "a file module is executed again and its new tools replace the old";
  EXPECT_EQ(reg.get_tool("calculator"), calc1) << "a module imported by name is not run again";
  EXPECT_EQ(reg.get_tool("summarize_any_memory"), summarize1) << "a module imported by name is not run again";
  // The new file tools took over the places of the old ones, so a second load leaves names and
  // order unchanged.
  EXPECT_EQ(reg.list_tools(), concat(shipped_tools(), {"shout", "documented", "echo"}));
}

TEST(Kitroster, DirectorySelection) {
  testing::TempDir root;
  const std::string configured = (root.path() / "configured").string();
  const std::string custom = (root.path() / "custom").string();
  // The first two cases reach the same directory by different routes: no argument treats the
  // configured directory as a custom one, while an empty list takes the TOOLS_DIR branch. The log
  // line is what tells them apart.
  struct Case {
    const char* what;
    std::function<void(Kitroster&)> call;
    std::vector<std::string> expected_lines;
    std::vector<std::string> absent_lines;
  } cases[] = {
      {"no argument: configured dir as a custom one",
       [](Kitroster& r) { r.load_tools_from_directory(); },
       {"Loading tools from custom directory: " + configured},
       {"Loading tools from configured TOOLS_DIR"}},
      {"empty list: configured dir",
       [](Kitroster& r) { r.load_tools_from_directory(std::vector<std::string>{}); },
       {"Loading tools from configured TOOLS_DIR: " + configured},
       {"custom directory"}},
      {"explicit list wins over configuration",
       [&](Kitroster& r) { r.load_tools_from_directory(std::vector<std::string>{custom}); },
       {"Loading tools from custom directory: " + custom},
       {configured}},
      {"the empty text is one custom directory",
       [](Kitroster& r) { r.load_tools_from_directory(std::string()); },
       {"Tools directory is not configured (None). Skipping loading custom tools."},
       {configured}},
  };
  for (auto& c : cases) {
    // Loading from a directory that does not exist creates it, so both are removed to give each
    // case the same start.
    fs::remove_all(configured);
    fs::remove_all(custom);
    Kitroster reg(plain_config(configured));
    LogCapture cap;
    c.call(reg);
    for (auto& l : c.expected_lines) EXPECT_TRUE(cap.contains(l)) << c.what << ": " << l << "\n" << cap.all_text();
    for (auto& l : c.absent_lines) EXPECT_FALSE(cap.contains(l)) << c.what << ": " << l;
    // None of the four selections adds a tool, so the total stays at the shipped 14: 1 from
    // calculator and 13 from memory_tools.
    EXPECT_TRUE(cap.contains("Tool loading complete: 14 tools registered: " + sorted_repr(shipped_tools())))
        << c.what << "\n" << cap.all_text();
  }
  // a missing directory is created and nothing is loaded from it; a file in the way is reported
  Kitroster reg(plain_config());
  LogCapture cap;
  const std::string fresh = (root.path() / "fresh" / "tools").string();
  reg._load_tools_from_single_directory(fresh, std::nullopt);
  // Both levels, fresh and tools, are created. The call still reports the directory as absent.
  EXPECT_TRUE(fs::is_directory(fresh));
  EXPECT_TRUE(cap.contains("Tools directory does not exist or is not a directory: " + fresh));
  EXPECT_TRUE(cap.contains("Created tools directory: " + fresh));
  const std::string blocked = (root.path() / "blocked").string();
  std::ofstream(blocked) << "a file";
  // A directory cannot be created below a regular file. The failure is logged and the call returns
  // normally, so one bad directory does not end a load.
  reg._load_tools_from_single_directory(blocked + "/sub", std::nullopt);
  EXPECT_TRUE(cap.contains("Could not create tools directory " + blocked + "/sub: "));
}

TEST(Kitroster, ShippedCalculatorEvaluatesArithmeticOnly) {
  Kitroster reg(plain_config());
  // The prefix makes the shipped modules load by dotted name, as in a full load; nullopt would
  // load them by file path.
  reg._load_tools_from_single_directory(Kitroster::shipped_tools_dir(), std::string("corvantis.agents.tools"));
  auto calc = reg.get_tool("calculator");
  ASSERT_NE(calc, nullptr);
  // Results are texts, and the operators follow Python's rules: a power binds tighter than a
  // leading minus, so -2**2 is -4; the remainder takes the sign of the divisor, so -7 % 3 is 2;
  // and / gives a fraction where // rounds down.
  struct Case {
    const char* expr;
    const char* want;
  } cases[] = {{"6*7", "42"}, {"2 ** 10", "1024"}, {"-2**2", "-4"}, {"7 // 2", "3"}, {"-7 % 3", "2"},
               {"1/4", "0.25"}, {"(1 + 2) * (3 - 5)", "-6"}, {"2**-1", "0.5"}};
  for (auto& c : cases) EXPECT_EQ(calc->invoke(Json(c.expr)), Json(c.want)) << c.expr;
  // Covers names and calls, division by zero and unfinished input. Even the harmless abs(-1) is
  // refused, because calls are not part of the arithmetic.
  for (auto* bad : {"__import__('os')", "1/0", "2 +", "(1", "abs(-1)"})
    EXPECT_THROW(calc->invoke(Json(bad)), std::exception) << bad;
}

TEST(KitrosterProgram, StreamsAnExampleQuestionAgainstTheFakeService) {
  testing::FakeOpenAI fake;
  fake.start();
  // The conversation takes two answers: the has_tools rule asks for the calculator, and once its
  // result is the last message this rule gives the closing text. Without it the model would have
  // no final answer to end the exchange.
  fake.add_rule({{"last_role", "tool"}}, {{"content", "Northwind Traders sells specialty foods; 6*7 is 42."}});
  fake.add_rule({{"has_tools", true}},
                {{"content", ""}, {"tool_calls", Json::array({{{"id", "call_1"}, {"name", "calculator"},
                                                               {"arguments", {{"__arg1", "6*7"}}}}})}});
  fake.set_default({{"content", "pong"}});
  testing::TempDir cwd;
  auto r = testing::run_process({testing::program_path("corvantis-kitroster").string()},
                                {"OPENAI_BASE_URL=" + fake.base_url(), "OPENAI_API_KEY=sk-test-kitroster",
                                 "LLM_PROVIDER=openai"},
                                cwd.str(), "", {"CV_CONFIG_FILE", "CV_TOOLS_DIR"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The program prints its current directory with symbolic links resolved, so the temporary path
  // is made canonical before comparing. The settings file need not exist, as its path is printed
  // before the check for it.
  const std::string expected_start = "STARTING +++++++++++++++++++++++++++++++++\nLoading config from: " +
                                     (fs::canonical(cwd.path()) / "corvantis.toml").string() +
                                     "\nLoaded tools: " + repr(shipped_tools()) + "\n";
  EXPECT_EQ(r.out.substr(0, expected_start.size()), expected_start) << r.out;
  const std::string hyphens = "----------------------------------------\n";
  std::string available;
  for (const auto& name : shipped_tools()) available += (available.empty() ? "" : ", ") + name;
  // The system message is the last one in the input, so it is what the first streamed state
  // prints.
  EXPECT_NE(r.out.find("Available tools: " + available + "\n" + hyphens), std::string::npos) << r.out;
  // The message asking for the tool has empty content, so its block starts directly with the line
  // break before Action. The arguments are printed as compact JSON.
  EXPECT_NE(r.out.find("\nAction: calculator\nAction Input: {\"__arg1\":\"6*7\"}\n" + hyphens), std::string::npos)
      << r.out;
  // Matches the calculator's own result, 42 alone before the separator. The scripted closing
  // answer ends in "42." and would not match, so this shows that the tool really ran.
  EXPECT_NE(r.out.find("42\n" + hyphens), std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - hyphens.size()), hyphens);
  // The key given to the program must not turn up in its log or error output.
  EXPECT_EQ(r.err.find("sk-test-kitroster"), std::string::npos);
}

TEST(KitrosterProgram, WithoutAKeyReportsTheErrorAndExitsOne) {
  testing::TempDir cwd;
  auto r = testing::run_process({testing::program_path("corvantis-kitroster").string()}, {}, cwd.str(), "",
                                {"CV_CONFIG_FILE", "CV_TOOLS_DIR", "OPENAI_API_KEY", "CV_OPENAI_API_KEY"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  // Tools are loaded before the model is built, so their list is already on standard output when
  // the absent key stops the run.
  EXPECT_NE(r.out.find("Loaded tools: " + repr(shipped_tools()) + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("Traceback (most recent call last):\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("OPENAI_API_KEY must be provided for OpenAI LLM."), std::string::npos) << r.err;
  // The C++ runtime prints this text for an uncaught exception; its absence shows that the error
  // was handled in main.
  EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << r.err;
}

// A settings file whose one dotted key has 50,000 parts once overflowed the stack inside the
// TOML parser; the program now stops with an error naming the file.
TEST(KitrosterProgram, SettingsNestingTooDeepIsAClearError) {
  testing::TempDir cwd;
  std::string key = "a";
  // Starts at 1 because the key already has its first part: 49,999 additions make 50,000.
  for (int i = 1; i < 50'000; ++i) key += ".a";
  {
    // The inner scope closes the stream, so the whole line is on disk before the program starts
    // reading.
    std::ofstream out(cwd.path() / "corvantis.toml");
    out << key << " = 1\n";
  }
  auto r = testing::run_process({testing::program_path("corvantis-kitroster").string()}, {}, cwd.str(), "",
                                {"CV_CONFIG_FILE", "CV_TOOLS_DIR"});
  // Status 1 is main's ordinary error exit; a stack overflow would have ended the process by a
  // signal instead.
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("corvantis.toml"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("nest deeper than 256 levels"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace corvantis::registry
