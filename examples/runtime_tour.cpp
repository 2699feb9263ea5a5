// A short tour of the runtime support a host uses around each request: the cancellation
// tracker, the client context, token counting, the safe-call wrapper and the shared DuckDB
// connection factory. Usage: runtime_tour [data-dir] (exit status 2 with the usage on a bad
// command line).
#include <cstdio>
#include <filesystem>
#include <string>

#include "corvantis/cancellation.hpp"
#include "corvantis/context/callerscope.hpp"
#include "corvantis/context/tallykit.hpp"
#include "corvantis/common/logging.hpp"
#include "corvantis/common/program_args.hpp"
#include "corvantis/utils/linkwell.hpp"
#include "corvantis/utils/safe.hpp"

using namespace corvantis;

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // keep stdout and the log lines on stderr in order
  std::filesystem::path data = std::filesystem::temp_directory_path() / "corvantis-tour";
  core::ProgramArgs args(argc, argv, "usage: runtime_tour [DATA_DIR]");
  bool data_given = false;
  while (args.next()) {
    if (args.is_help()) return args.help();
    if (args.is_option() || data_given || *args.current() == '\0') return args.bad();
    data = args.current();
    data_given = true;
  }
  std::filesystem::create_directories(data);

  // Token counting (cl100k_base when the data file is installed, else the 4-characters estimate).
  std::printf("tokenizer: %s\n", context::enc() ? "cl100k_base" : "estimate (no data file)");
  for (const char* text : {"Hello, world!", "東京は日本の首都です。", "Please don't <|endoftext|> me 🙂"})
    std::printf("  count_tokens(\"%s\") = %lld\n", text, static_cast<long long>(context::count_tokens(text)));

  // One request's life: register, serve under the caller's context, cancel from elsewhere.
  auto& tracker = RequestTracker::instance();
  auto token = tracker.register_("u1", "t1");
  auto caller = context::ClientContext::make({{"client", "tour"}, {"locale", "en-GB"}});
  context::client_context_scope(caller, [&] {
    std::printf("serving for client=%s, active=%s\n",
                context::get_client_context()->get("client", "?").get<std::string>().c_str(),
                tracker.is_active("u1", "t1") ? "yes" : "no");
    tracker.cancel("u1", "t1");
    try {
      token->check();
    } catch (const RequestCancelled& e) {
      std::printf("checkpoint stopped the request: %s\n", e.what());
    }
  });
  tracker.unregister("u1", "t1");

  // A guarded call whose failure is logged, not raised.
  auto logger = core::get_logger("tour");
  auto result = utils::safe_call([]() -> int { throw std::runtime_error("disk full"); }, logger, "Backup failed: {e}");
  std::printf("safe_call result: %s\n", result ? "value" : "nothing (failure logged)");

  // One shared DuckDB connection per file, closed at exit.
  auto conn = utils::DuckLinkwellFactory::get_connection((data / "tour.duckdb").string());
  conn->execute("CREATE TABLE IF NOT EXISTS visits (who VARCHAR, seen_at TIMESTAMP DEFAULT current_timestamp)");
  conn->execute("INSERT INTO visits (who) VALUES (?)", {"tour"});
  std::printf("visits recorded in %s: %lld\n", (data / "tour.duckdb").c_str(),
              static_cast<long long>(conn->query_value("SELECT count(*) FROM visits")->as_int()));
  return 0;
}
