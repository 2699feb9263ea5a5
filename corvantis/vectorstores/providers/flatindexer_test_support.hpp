// What the FAISS store's and provider's tests share: a deterministic local embedder, sample
// documents, and helpers that read and write the files of a store directory.
#pragma once

#include "corvantis/vectorstores/providers/flatindexer.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <optional>
#include <filesystem>
#include <functional>
#include <iterator>
#include <limits>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "corvantis/common/hashing.hpp"
#include "corvantis/common/exceptions.hpp"
#include "corvantis/net/http.hpp"
#include "corvantis/stores/vectorstores/factory.hpp"
#include "corvantis/vectorstores/providers/embedding_clients.hpp"
#include "testing/deep_json.hpp"
#include "testing/fake_openai.hpp"
#include "testing/log_capture.hpp"
#include "testing/support.hpp"

namespace corvantis::vectorstores::providers::flatindexer_test_support {

namespace fs = std::filesystem;
using corvantis::testing::EnvGuard;
using corvantis::testing::LogCapture;
using corvantis::testing::TempDir;

inline const char* kLogger = "corvantis.vectorstores.providers.flatindexer";

// Deterministic local vectors: the digest of the text, as unit-length floats. Counts its calls.
class DigestEmbedder : public Embedder {
 public:
  // The dimension should be zero or more: embed_query casts it to size_t, where a negative value
  // would become an enormous length.
  explicit DigestEmbedder(int dim = 8) : dim_(dim) {}
  std::vector<float> embed_query(const std::string& text) override {
    ++calls;
    std::vector<float> v(static_cast<size_t>(dim_));
    auto d = core::sha256(text);
    // Maps a byte b to b / 127.5 - 1, so 0 gives -1 and 255 gives 1. A SHA-256 digest has 32
    // bytes, so the index wraps: at dimension 40, element 32 repeats element 0 before the vector
    // is normalized.
    for (int i = 0; i < dim_; ++i) v[static_cast<size_t>(i)] = static_cast<float>(d[static_cast<size_t>(i) % 32]) / 127.5f - 1.0f;
    return FlatIPIndex::normalized(v);
  }
  std::vector<std::vector<float>> embed_documents(const std::vector<std::string>& texts) override {
    std::vector<std::vector<float>> out;
    // Goes through embed_query, so the counter grows by texts and not by batches: three documents
    // in one call add 3.
    for (const auto& t : texts) out.push_back(embed_query(t));
    return out;
  }
  // Atomic, so tests that embed from several threads lose no increments.
  std::atomic<int> calls{0};

 private:
  int dim_;
};

// Ids join user and index, so sample_docs(2) yields "u1-0" and "u1-1". Another user's set does not
// collide with them, while a second call for the same user repeats the same ids.
inline std::vector<Document> sample_docs(int n, const std::string& user = "u1") {
  std::vector<Document> docs;
  for (int i = 0; i < n; ++i) {
    docs.push_back(Document{.page_content = "document number " + std::to_string(i),
                            .metadata = Json{{"user_id", user}, {"n", i}},
                            .id = user + "-" + std::to_string(i)});
  }
  return docs;
}

inline std::vector<std::string> ids_of(const std::vector<Document>& docs) {
  std::vector<std::string> out;
  // A document without an id still takes its place in the list, so positions match the input.
  for (const auto& d : docs) out.push_back(d.id.value_or("<none>"));
  return out;
}

inline std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // directory_iterator gives no fixed order; sorting lets a test compare against a literal list.
  std::sort(out.begin(), out.end());
  return out;
}

inline Json read_json(const fs::path& p) {
  std::ifstream in(p);
  return Json::parse(in);
}

inline std::string read_text(const fs::path& p) {
  // Binary mode keeps the bytes as stored, which matters for index files and digests. A file that
  // cannot be opened reads as an empty string.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_text(const fs::path& p, const std::string& text) {
  // Replaces the previous content. The stream closes when the function returns, so a read that
  // follows sees the whole text.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace corvantis::vectorstores::providers::flatindexer_test_support
