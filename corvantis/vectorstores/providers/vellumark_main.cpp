// corvantis-vellumark: connectivity smoke test of the Milvus provider. Builds the provider from the
// legacy settings, opens one organisation's collection, writes one document, queries the
// collection and prints what it did and what came back. The test document stays in the collection.
#include <iostream>
#include <string>
#include <vector>

#include "corvantis/core/document.hpp"
#include "corvantis/common/logging.hpp"
#include "corvantis/common/redaction.hpp"
#include "corvantis/common/program_args.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/common/exceptions.hpp"
#include "corvantis/vectorstores/providers/vellumark.hpp"

namespace {

const char* kDescription = "Milvus provider smoketest \xE2\x80\x93 inserts and queries a document.";

void print_usage(std::ostream& os) {
  os << "usage: corvantis-vellumark [-h] [--org ORG] [--text TEXT] [--query QUERY] [--verbose]\n";
}

void print_help() {
  print_usage(std::cout);
  std::cout << "\n" << kDescription << "\n\n"
            << "options:\n"
            << "  -h, --help     show this help message and exit\n"
            << "  --org ORG      Org identifier to scope collection\n"
            << "  --text TEXT    Text to insert and query\n"
            << "  --query QUERY  Query string to perform\n"
            << "  --verbose      Enable debug logging\n";
}

struct Args {
  std::string org = "smoke_org";
  std::string text = "hello Milvus";
  std::string query = "hello";
  bool verbose = false;
};

[[noreturn]] void usage_error(const std::string& message) {
  print_usage(std::cerr);
  std::cerr << "corvantis-vellumark: error: " << corvantis::core::printable_error(message) << "\n";
  std::exit(2);
}

Args parse_args(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      print_help();
      std::exit(0);
    }
    if (arg == "--verbose") {
      a.verbose = true;
      continue;
    }
    std::string* target = nullptr;
    std::string name = arg, value;
    bool inline_value = false;
    if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      inline_value = true;
    }
    if (name == "--org") target = &a.org;
    else if (name == "--text") target = &a.text;
    else if (name == "--query") target = &a.query;
    else usage_error("unrecognized arguments: " + arg);
    if (!inline_value) {
      if (i + 1 >= argc || corvantis::core::ProgramArgs::looks_like_option(argv[i + 1]))
        usage_error("argument " + name + ": expected one argument");
      value = argv[++i];
    }
    *target = value;
  }
  return a;
}

// Removes the common leading blanks of all lines; lines of blanks and tabs only become empty.
std::string dedent(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (true) {
    size_t nl = text.find('\n', pos);
    lines.push_back(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  std::string margin;
  bool first = true;
  for (auto& line : lines) {
    if (line.find_first_not_of(" \t") == std::string::npos) {
      line.clear();
      continue;
    }
    std::string indent = line.substr(0, line.find_first_not_of(" \t"));
    if (first) {
      margin = indent;
      first = false;
    } else {
      size_t n = 0;
      while (n < margin.size() && n < indent.size() && margin[n] == indent[n]) ++n;
      margin.resize(n);
    }
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i].empty() ? lines[i] : lines[i].substr(margin.size());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvantis;
  Args args = parse_args(argc, argv);
  core::set_log_level(args.verbose ? spdlog::level::debug : spdlog::level::info);
  try {
    std::cout << "=== Milvus Provider Smoketest ===" << std::endl;
    vectorstores::providers::MilvusVectorStoreProvider provider;
    auto store = provider.get_store({.org_id = args.org});
    std::cout << "Collection ready: " << provider.build_collection_name(args.org) << std::endl;

    const std::string doc_id = vectorstores::VectorStore::deterministic_id(args.text, "smoke_user", args.org);
    core::Document doc;
    doc.page_content = args.text;
    doc.metadata = Json{{"org_id", args.org}, {"user_id", "smoke_user"}, {"id", doc_id}};
    std::cout << "Adding document id=" << doc_id << std::endl;
    store->add_documents({doc}, {.ids = std::vector<std::string>{doc_id}});

    std::cout << "Querying Milvus for '" << args.query << "' ..." << std::endl;
    auto results = store->similarity_search(args.query, {.k = 3});
    if (!results.empty()) {
      std::string blocks;
      for (size_t i = 0; i < results.size(); ++i) {
        const auto& r = results[i];
        auto id = r.metadata.is_object() ? r.metadata.find("id") : r.metadata.end();
        std::string id_text = (r.metadata.is_object() && id != r.metadata.end()) ? core::py_str(*id) : "None";
        if (i) blocks += '\n';
        blocks += "Result " + std::to_string(i + 1) + ": id=" + id_text + " score=N/A\n" +
                  core::utf8_prefix(r.page_content, 200);
      }
      std::cout << dedent(blocks) << std::endl;
    } else {
      std::cout << "No results returned." << std::endl;
    }
    std::cout << "Done. Consider cleaning up the test document manually if needed." << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "corvantis-vellumark: " << core::printable_error(utils::describe_exception(e)) << std::endl;
    return 1;
  }
  return 0;
}
