// Plugin fixture: registers the vector-store provider "testprov" when the library loads.
#include <memory>

#include "corvantis/stores/vectorstores/factory.hpp"
#include "testing/memory_store_test_fixture.hpp"

namespace {

class TestProvProvider : public corvantis::vectorstores::testdata::MemoryProvider {
 public:
  using MemoryProvider::MemoryProvider;
};

corvantis::vectorstores::VectorStoreFactory::Registrar registrar(
    "testprov", [](const corvantis::utils::AgentConfig& config) { return std::make_shared<TestProvProvider>(config); });

}  // namespace
