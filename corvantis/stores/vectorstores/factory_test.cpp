/*
 * Checks the provider registry from registration to cached lookup, including loading a plugin
 * library on demand. The registry is shared by the whole process, so registered names and built
 * providers outlive a test; tests that count builds first call reset and zero the counter. An
 * in-memory provider stands behind most names, and its public configuration and options show which
 * configuration or creator produced it. Failures are checked both as exceptions and as captured
 * log lines.
 */
#include "corvantis/stores/vectorstores/factory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "corvantis/utils/memory_tools.hpp"
#include "corvantis/common/exceptions.hpp"
#include "testing/memory_store_test_fixture.hpp"
#include "testing/log_capture.hpp"
#include "testing/support.hpp"

namespace corvantis::vectorstores {
namespace {

using testdata::MemoryProvider;

// The organisation is there to vary the configuration: two calls with equal arguments describe the
// same provider, a different org another one.
utils::AgentConfig config_for(const std::string& provider, const std::string& org = "o1") {
  utils::AgentConfig c;
  c.vector_store.provider = provider;
  c.org_id = org;
  return c;
}

// Registers "mem" with a creator that counts its calls.
std::atomic<int>& mem_builds() {
  static std::atomic<int> n{0};
  return n;
}

// Can be called by each test that needs "mem", since registering a name again just replaces its
// creator.
void register_mem() {
  VectorStoreFactory::register_provider("mem", [](const utils::AgentConfig& c) {
    ++mem_builds();
    return std::make_shared<MemoryProvider>(c);
  });
}

// Expects "mem" to be unregistered at the start, so it has to run before the tests below, which
// register the name and leave it in place.
TEST(VectorStoreFactory, RegistryLookup) {
  EXPECT_FALSE(VectorStoreFactory::get_provider_cls("mem").has_value());
  register_mem();
  auto creator = VectorStoreFactory::get_provider_cls("mem");
  ASSERT_TRUE(creator.has_value());
  // Calling the creator directly goes around the factory's cache; it makes a new object that
  // get_provider does not know about.
  auto made = (*creator)(config_for("mem"));
  EXPECT_EQ(made->class_name(), "MemoryProvider");
  auto names = VectorStoreFactory::provider_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "mem"), names.end());
  VectorStoreFactory::unregister_provider("mem");
  EXPECT_FALSE(VectorStoreFactory::get_provider_cls("mem").has_value());
  EXPECT_THROW(VectorStoreFactory::register_provider("", [](const utils::AgentConfig&) { return nullptr; }),
               utils::ValueError);
  // A null pointer turns into an empty std::function, which is refused at registration and so
  // cannot fail later when a provider is built.
  EXPECT_THROW(VectorStoreFactory::register_provider("x", nullptr), utils::ValueError);
}

TEST(VectorStoreFactory, OneProviderPerConfiguration) {
  register_mem();
  // Without this a provider cached by an earlier test could be returned, and the creator would not
  // be called as often as the counts below expect.
  VectorStoreFactory::reset();
  mem_builds() = 0;
  auto a = VectorStoreFactory::get_provider(config_for("mem", "o1"));
  auto b = VectorStoreFactory::get_provider(config_for("mem", "o1"));
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(mem_builds(), 1);
  auto c = VectorStoreFactory::get_provider(config_for("mem", "o2"));
  EXPECT_NE(a.get(), c.get());
  // Configurations that differ only in a secret are different configurations.
  auto with_pw = config_for("mem", "o1");
  with_pw.vector_store.milvus.password = utils::SecretStr("pw1");
  auto d = VectorStoreFactory::get_provider(with_pw);
  with_pw.vector_store.milvus.password = utils::SecretStr("pw2");
  auto e = VectorStoreFactory::get_provider(with_pw);
  EXPECT_NE(d.get(), e.get());
  EXPECT_NE(a.get(), d.get());
  // Four builds for five lookups: o1, o2, and o1 with each of the two passwords. The repeated o1
  // lookup added none.
  EXPECT_EQ(mem_builds(), 4);
  // The provider got the configuration.
  EXPECT_EQ(std::static_pointer_cast<MemoryProvider>(c)->config.org_id, "o2");
  VectorStoreFactory::reset();
  // The old provider is still held by a, so its address cannot be reused and different addresses
  // do mean a new object.
  EXPECT_NE(VectorStoreFactory::get_provider(config_for("mem", "o1")).get(), a.get());
}

// All eight threads ask for a configuration that is not built yet. The factory holds its build
// lock from lookup to insert, so one thread builds and the others find the result, giving a count
// of 1.
TEST(VectorStoreFactory, ConcurrentCallersShareOneObject) {
  register_mem();
  VectorStoreFactory::reset();
  mem_builds() = 0;
  // Sized before the threads start, so each one writes to its own element and the vector does not
  // move; no lock is needed.
  std::vector<std::shared_ptr<VectorStore>> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i, &got] { got[i] = VectorStoreFactory::get_provider(config_for("mem")); });
  }
  // All threads must be finished before the results are read.
  for (auto& t : threads) t.join();
  for (const auto& p : got) EXPECT_EQ(p.get(), got[0].get());
  EXPECT_EQ(mem_builds(), 1);
}

// Walks through the order in which a missing configuration is filled in: the module configuration
// if one is set, otherwise the legacy settings, here a file named by an environment variable.
TEST(VectorStoreFactory, WithoutConfigurationUsesModuleThenLegacyConfiguration) {
  register_mem();
  corvantis::testing::TempDir dir;
  auto settings = dir.path() / "s.toml";
  {
    // The stream closes at the end of this block, so the settings are fully written before the
    // factory reads them.
    std::ofstream out(settings);
    out << "ORG_ID = \"legacy-org\"\n[VECTOR_STORE]\nPROVIDER = \"mem\"\n";
  }
  corvantis::testing::EnvGuard file("CV_CONFIG_FILE", settings.string());
  // A module configuration left by another test would take precedence over the settings file.
  agents::tools::clear_module_config();
  auto legacy = VectorStoreFactory::get_provider();
  EXPECT_EQ(std::static_pointer_cast<MemoryProvider>(legacy)->config.org_id, "legacy-org");
  // The legacy configuration is read into a new object at each call, yet the provider is the same,
  // because the cache compares contents by fingerprint and not object identity.
  EXPECT_EQ(VectorStoreFactory::get_provider().get(), legacy.get());

  auto module_config = config_for("mem", "module-org");
  agents::tools::set_module_config(module_config);
  auto from_module = VectorStoreFactory::get_provider();
  EXPECT_EQ(std::static_pointer_cast<MemoryProvider>(from_module)->config.org_id, "module-org");
  // The same configuration passed explicitly gives the same object.
  EXPECT_EQ(VectorStoreFactory::get_provider(module_config).get(), from_module.get());
  // get_store(): the default store of that provider.
  EXPECT_EQ(VectorStoreFactory::get_store().get(), from_module->get_store({}).get());
  // Looked up again through the same module configuration, and after that configuration is
  // replaced by another and set again: each lookup follows the configuration set at the time.
  EXPECT_EQ(VectorStoreFactory::get_provider().get(), from_module.get());
  // The factory remembers the key of the last module configuration it saw. Replacing the
  // configuration must not return the provider of the remembered key.
  agents::tools::set_module_config(config_for("mem", "other-org"));
  auto other = VectorStoreFactory::get_provider();
  EXPECT_EQ(std::static_pointer_cast<MemoryProvider>(other)->config.org_id, "other-org");
  EXPECT_EQ(VectorStoreFactory::get_provider().get(), other.get());
  // Setting the first configuration again finds the provider built for it earlier, since switching
  // away did not remove it from the cache.
  agents::tools::set_module_config(module_config);
  EXPECT_EQ(VectorStoreFactory::get_provider().get(), from_module.get());
  agents::tools::clear_module_config();
  EXPECT_EQ(VectorStoreFactory::get_provider().get(), legacy.get());
}

TEST(VectorStoreFactory, UnknownProviderAndFailingCreator) {
  try {
    VectorStoreFactory::get_provider(config_for("nope"));
    FAIL() << "expected ValueError";
  } catch (const utils::ValueError& e) {
    EXPECT_STREQ(e.what(), "Unknown vector store provider: nope");
  }
  std::atomic<int> attempts{0};
  VectorStoreFactory::register_provider("flaky", [&](const utils::AgentConfig& c) -> std::shared_ptr<VectorStore> {
    // Fails on the first call and succeeds from the second on, which tells a failure that was
    // cached from one that was not.
    if (++attempts == 1) throw utils::InitializationError("flaky", "not yet");
    return std::make_shared<MemoryProvider>(c);
  });
  EXPECT_THROW(VectorStoreFactory::get_provider(config_for("flaky")), utils::InitializationError);
  auto p = VectorStoreFactory::get_provider(config_for("flaky"));  // nothing was cached: built now
  EXPECT_NE(p, nullptr);
  // One failed and one successful call. Had the failure been remembered, the second lookup would
  // not have reached the creator.
  EXPECT_EQ(attempts, 2);
  VectorStoreFactory::register_provider("null", [](const utils::AgentConfig&) { return nullptr; });
  // A creator that returns no object is reported as an error of its own kind, different from an
  // unknown name, and the null pointer is not handed to the caller.
  EXPECT_THROW(VectorStoreFactory::get_provider(config_for("null")), utils::VectorStoreError);
}

TEST(VectorStoreFactory, LoadsAProvidersLibraryOnDemand) {
  EXPECT_FALSE(VectorStoreFactory::get_provider_cls("testprov").has_value());
  // A plain file name is resolved against the directory of the factory's own library, so the
  // plugin must be located there.
  VectorStoreFactory::set_provider_library("testprov", "libcorvantis_testprov_plugin.so");
  // Nothing has registered "testprov" yet. This lookup loads the library, whose registration then
  // supplies the creator used in the same call.
  auto p = VectorStoreFactory::get_provider(config_for("testprov"));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->class_name(), "TestProvProvider");
  EXPECT_TRUE(VectorStoreFactory::get_provider_cls("testprov").has_value());
  // The plugin's provider works through the base.
  p->add_documents({Document{.page_content = "hello", .metadata = Json::object(), .id = "h"}}, {});
  EXPECT_EQ(p->similarity_search("hello", {}).size(), 1u);
  EXPECT_THROW(p->add_documents({Document{.page_content = "again", .metadata = Json::object(), .id = "h"}}, {}),
               utils::ValueError);
}

TEST(VectorStoreFactory, MissingLibraryIsLoggedAndUnknown) {
  // In place before the load is tried, so that the warning is captured.
  corvantis::testing::LogCapture capture;
  VectorStoreFactory::set_provider_library("ghost", "libcorvantis_no_such_plugin.so");
  EXPECT_FALSE(VectorStoreFactory::ensure_provider("ghost"));
  EXPECT_TRUE(capture.contains("Could not load the library of vector store provider ghost", spdlog::level::warn));
  // A failed load leaves the name unregistered, so get_provider tries once more and then reports
  // it like any other unknown provider.
  EXPECT_THROW(VectorStoreFactory::get_provider(config_for("ghost")), utils::ValueError);
}

// The two creators differ in the option they pass on, so the provider built at the end tells which
// registration won. The first Registrar uses the default options, which would replace an existing
// entry; the second gives way to it.
TEST(VectorStoreFactory, RegistrarOnlyIfAbsentKeepsTheFirst) {
  VectorStoreFactory::Registrar first("dup", [](const utils::AgentConfig& c) {
    return std::make_shared<MemoryProvider>(c, Json{{"which", "first"}});
  });
  EXPECT_TRUE(first.registered);
  VectorStoreFactory::Registrar second(
      "dup", [](const utils::AgentConfig& c) { return std::make_shared<MemoryProvider>(c, Json{{"which", "second"}}); },
      {.only_if_absent = true});
  EXPECT_FALSE(second.registered);
  EXPECT_EQ(VectorStoreFactory::get_provider(config_for("dup"))->options()["which"], "first");
  // A failing registration with only_if_absent is logged, not thrown.
  corvantis::testing::LogCapture capture;
  // The registration is refused with an exception inside the constructor, which catches it. The
  // object still comes into being, with registered left false.
  VectorStoreFactory::Registrar bad("", [](const utils::AgentConfig&) { return nullptr; }, {.only_if_absent = true});
  EXPECT_FALSE(bad.registered);
  EXPECT_TRUE(capture.contains("Failed to register  provider with factory registry", spdlog::level::err));
}

}  // namespace
}  // namespace corvantis::vectorstores
