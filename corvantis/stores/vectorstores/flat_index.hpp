#pragma once
// A flat inner-product index (FAISS IndexFlatIP) behind a small interface that hides FAISS.
// Rows are numbered 0, 1, 2, ... in the order they were added. Not thread-safe: callers lock.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "corvantis/common/export.hpp"

namespace corvantis::vectorstores {

struct FlatSearchResult {
  std::vector<std::int64_t> ids = {};  // row numbers, best first (at most k; fewer when the index is smaller)
  std::vector<float> scores = {};      // inner products, same order
};

class CORVANTIS_API FlatIPIndex {
 public:
  // dim must be positive (ValueError otherwise).
  explicit FlatIPIndex(int dim);
  ~FlatIPIndex();
  FlatIPIndex(FlatIPIndex&&) noexcept;
  FlatIPIndex& operator=(FlatIPIndex&&) noexcept;

  int dim() const noexcept;
  std::size_t size() const noexcept;

  // Adds one row (vector.size() must equal dim, ValueError otherwise).
  void add(const std::vector<float>& vector);
  // Adds n rows stored one after the other (data.size() must be a multiple of dim).
  void add_batch(const std::vector<float>& data);
  // The k rows with the largest inner product with `query` (query.size() must equal dim; k must
  // be positive). An empty index, or k = 0, gives an empty result; negative k is a ValueError.
  FlatSearchResult search(const std::vector<float>& query, std::int64_t k) const;
  // The stored row `i` (ValueError when out of range).
  std::vector<float> reconstruct(std::int64_t i) const;
  // Removes the given rows (unknown row numbers are ignored) and returns how many were removed.
  // The remaining rows keep their order and are renumbered 0, 1, 2, ... without gaps.
  std::size_t remove_rows(const std::vector<std::int64_t>& rows);
  void reset();

  // Writes the index to a file (FAISS's own format); Error on failure.
  void write(const std::string& path) const;
  // Reads an index written by write(); Error when it is missing, unreadable or not a flat
  // inner-product index.
  static FlatIPIndex read(const std::string& path);

  // Scales a vector to unit length (a zero vector is returned unchanged).
  static std::vector<float> normalized(std::vector<float> v);

 private:
  struct Impl;
  explicit FlatIPIndex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvantis::vectorstores
