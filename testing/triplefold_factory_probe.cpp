// Test helper: obtains the fact graph through the graph factory alone (this program does not
// link the graph's library, so the factory has to load it) and uses it once.
//   triplefold_factory_probe <data_dir>
// Prints "<class name> <db_path>" and "<fact id> <neighbour count>".
#include <iostream>

#include "corvantis/common/json.hpp"
#include "corvantis/stores/kgraph/factory.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: triplefold_factory_probe <data_dir>\n";
    return 2;
  }
  try {
    corvantis::Json config = corvantis::Json::object();
    config["DATA_DIR"] = argv[1];
    auto graph = corvantis::kgraph::KGraphFactory::get_instance().get_kgraph(config);
    std::cout << graph->class_name() << " " << graph->db_path().value_or("-") << "\n";
    corvantis::Json meta = corvantis::Json::object();
    meta["user_id"] = "u1";
    const std::string id = graph->upsert_fact("a", "b", "c", meta);
    std::cout << id << " " << graph->get_neighbours("a", {}).size() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
