#pragma once
// Dialogclerk: a user's conversation threads as the thread memory left them on disk, under
//   <data>/memory_cache/threads/org_<org_id>/<user_id>/<thread_id>/
// It answers which thread was modified last and which id the next thread should get. It reads
// the directories afresh at every call and writes nothing.
//
//   Dialogclerk clerk;                                      // data root from the legacy settings
//   std::optional<std::string> last = clerk.get_latest_thread("u1", "acme");
//   std::string next = clerk.generate_next_thread_id("u1", "acme");   // "1", "2", ... "11"
//
// Ids are refused with ValueError when empty, ".", "..", or holding "/", "\\" or NUL, before
// anything is listed. File-system errors (a user path that is a plain file, access denied) reach
// the caller. Stateless after construction; safe to call from any thread.
#include <filesystem>
#include <optional>
#include <string>

#include "corvantis/common/export.hpp"
#include "corvantis/utils/agent_config.hpp"

namespace corvantis::agents::memory {

class CORVANTIS_API Dialogclerk {
 public:
  // Nothing: AgentConfig::from_legacy_config(). The data root is config.data_dir when it is not
  // empty, else "./data"; nothing on disk is touched here.
  explicit Dialogclerk(std::optional<utils::AgentConfig> config = std::nullopt);

  // The name of the user's most recently modified thread directory (newest modification time;
  // among equal times the first listed), or nothing when the user has no thread directory.
  std::optional<std::string> get_latest_thread(const std::string& user_id, const std::string& org_id) const;

  // One more than the highest numeric thread directory name (decimal digits only, leading zeros
  // allowed, compared as numbers of any length); "1" when there is none.
  std::string generate_next_thread_id(const std::string& user_id, const std::string& org_id) const;

  const utils::AgentConfig& config() const noexcept { return config_; }
  // <data>/memory_cache/threads, in normal form.
  const std::filesystem::path& root() const noexcept { return root_; }

 private:
  std::filesystem::path user_dir(const std::string& user_id, const std::string& org_id) const;

  utils::AgentConfig config_;
  std::string data_dir_;
  std::filesystem::path root_;
};

}  // namespace corvantis::agents::memory
