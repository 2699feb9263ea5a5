// Plugin fixture: registers the knowledge-graph backend "testgraph" when the library loads. The
// graph records the configuration it was built with (returned by search()).
#include <memory>

#include "corvantis/stores/kgraph/factory.hpp"

namespace {

class TestGraph : public corvantis::kgraph::KGraphBase {
 public:
  explicit TestGraph(corvantis::Json config) : config_(std::move(config)) {}
  std::string upsert_fact(const std::string& s, const std::string& p, const std::string& o,
                          const corvantis::Json&) override {
    // The result depends only on the triple: ("a", "knows", "b") gives "a|knows|b". Nothing is
    // stored and the metadata is ignored, so the same fact repeated gives the same string.
    return s + "|" + p + "|" + o;
  }
  std::vector<corvantis::Json> search(const std::string&, const corvantis::kgraph::KGraphSearchOptions&) override {
    // One element whatever the query or options are, so a caller reads the configuration at index
    // 0.
    return {config_};
  }
  std::vector<corvantis::Json> get_neighbours(const std::string&, const corvantis::kgraph::NeighbourOptions&) override {
    return {};
  }
  void purge_expired(const corvantis::kgraph::PurgeOptions&) override {}
  std::int64_t delete_context(const corvantis::kgraph::DeleteContextOptions&) override { return 0; }
  std::vector<corvantis::Json> fetch_by_metadata(const corvantis::kgraph::FetchByMetadataOptions&) override {
    return {};
  }

 private:
  corvantis::Json config_;
};

// An object at namespace scope, so its constructor runs among the library's static initialisers.
// Each call of the lambda builds a separate graph with its own copy of the configuration.
corvantis::kgraph::KGraphFactory::Registrar registrar(
    "testgraph", [](const corvantis::Json& config) { return std::make_shared<TestGraph>(config); });

}  // namespace
