/*
 * Wraps a FAISS flat inner-product index behind plain vectors and checked arguments. Rows are
 * numbered from 0 in the order they were added, and searches and reconstruct use these numbers as
 * ids. The FAISS object sits in Impl, which the constructor makes for an empty index and read()
 * fills from a file. Sizes and ranges are checked before the raw pointers reach FAISS, and bad
 * arguments become a ValueError.
 */
#include "corvantis/vectorstores/flat_index.hpp"

#include <faiss/IndexFlat.h>
#include <faiss/impl/IDSelector.h>
#include <faiss/index_io.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "corvantis/common/exceptions.hpp"

namespace corvantis::vectorstores {

struct FlatIPIndex::Impl {
  explicit Impl(int d) : index(d) {}
  // Takes over the vectors of an index that read() has just loaded.
  explicit Impl(faiss::IndexFlatIP&& other) : index(std::move(other)) {}
  faiss::IndexFlatIP index;
};

namespace {

// FAISS gets only a pointer and assumes dim floats behind it, so a shorter vector would make it
// read past the end.
void check_dim(const char* what, std::size_t got, int dim) {
  if (got != static_cast<std::size_t>(dim)) {
    throw utils::ValueError(std::string(what) + ": vector has " + std::to_string(got) + " dimensions, the index " +
                            std::to_string(dim));
  }
}

}  // namespace

FlatIPIndex::FlatIPIndex(int dim) {
  if (dim <= 0) throw utils::ValueError("FlatIPIndex: dimension must be positive, got " + std::to_string(dim));
  impl_ = std::make_unique<Impl>(dim);
}

FlatIPIndex::FlatIPIndex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type, because unique_ptr needs that to delete it.
FlatIPIndex::~FlatIPIndex() = default;
FlatIPIndex::FlatIPIndex(FlatIPIndex&&) noexcept = default;
FlatIPIndex& FlatIPIndex::operator=(FlatIPIndex&&) noexcept = default;

// A moved-from object has no impl_ and reports dimension 0 and size 0.
int FlatIPIndex::dim() const noexcept { return impl_ ? static_cast<int>(impl_->index.d) : 0; }

std::size_t FlatIPIndex::size() const noexcept { return impl_ ? static_cast<std::size_t>(impl_->index.ntotal) : 0; }

void FlatIPIndex::add(const std::vector<float>& vector) {
  check_dim("FlatIPIndex.add", vector.size(), dim());
  impl_->index.add(1, vector.data());
}

void FlatIPIndex::add_batch(const std::vector<float>& data) {
  const int d = dim();
  // The rows lie one after another: with d = 3, six values are two rows and five values are
  // refused.
  if (data.size() % static_cast<std::size_t>(d) != 0) {
    throw utils::ValueError("FlatIPIndex.add_batch: " + std::to_string(data.size()) +
                            " values are not a whole number of rows of " + std::to_string(d));
  }
  const auto n = static_cast<faiss::Index::idx_t>(data.size() / static_cast<std::size_t>(d));
  if (n > 0) impl_->index.add(n, data.data());
}

FlatSearchResult FlatIPIndex::search(const std::vector<float>& query, std::int64_t k) const {
  check_dim("FlatIPIndex.search", query.size(), dim());
  if (k < 0) throw utils::ValueError("FlatIPIndex.search: k must not be negative");
  FlatSearchResult result;
  const auto total = static_cast<std::int64_t>(impl_->index.ntotal);
  // Asking for 10 of 4 rows searches for 4, so FAISS has no result slots it cannot fill for want
  // of rows.
  const std::int64_t n = std::min(k, total);
  if (n == 0) return result;  // FAISS refuses k = 0
  std::vector<float> distances(static_cast<std::size_t>(n));
  std::vector<faiss::Index::idx_t> labels(static_cast<std::size_t>(n));
  impl_->index.search(1, query.data(), n, distances.data(), labels.data());
  for (std::int64_t i = 0; i < n; ++i) {
    // FAISS marks a result slot it could not fill with label -1.
    if (labels[static_cast<std::size_t>(i)] < 0) continue;
    result.ids.push_back(static_cast<std::int64_t>(labels[static_cast<std::size_t>(i)]));
    result.scores.push_back(distances[static_cast<std::size_t>(i)]);
  }
  return result;
}

std::vector<float> FlatIPIndex::reconstruct(std::int64_t i) const {
  if (i < 0 || i >= static_cast<std::int64_t>(impl_->index.ntotal)) {
    throw utils::ValueError("FlatIPIndex.reconstruct: row " + std::to_string(i) + " out of range");
  }
  std::vector<float> out(static_cast<std::size_t>(dim()));
  impl_->index.reconstruct(static_cast<faiss::Index::idx_t>(i), out.data());
  return out;
}

// The rows that stay close up and get new numbers: removing 1 and 3 from four rows leaves old rows
// 0 and 2 as 0 and 1. Numbers out of range are ignored, and a repeated number counts once in the
// result.
std::size_t FlatIPIndex::remove_rows(const std::vector<std::int64_t>& rows) {
  std::vector<faiss::Index::idx_t> wanted;
  const auto total = static_cast<std::int64_t>(impl_->index.ntotal);
  for (std::int64_t r : rows) {
    if (r >= 0 && r < total) wanted.push_back(static_cast<faiss::Index::idx_t>(r));
  }
  if (wanted.empty()) return 0;
  faiss::IDSelectorBatch selector(wanted.size(), wanted.data());
  return static_cast<std::size_t>(impl_->index.remove_ids(selector));
}

// Drops the rows but keeps the dimension.
void FlatIPIndex::reset() { impl_->index.reset(); }

void FlatIPIndex::write(const std::string& path) const {
  try {
    faiss::write_index(&impl_->index, path.c_str());
  } catch (const std::exception& e) {
    throw utils::Error("Cannot write index to " + path + ": " + e.what());
  }
}

FlatIPIndex FlatIPIndex::read(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) throw utils::Error("Index file not found: " + path);
  std::unique_ptr<faiss::Index> loaded;
  try {
    // read_index returns a raw pointer that the caller owns; holding it at once frees it when the
    // type check below throws.
    loaded.reset(faiss::read_index(path.c_str()));
  } catch (const std::exception& e) {
    throw utils::Error("Cannot read index from " + path + ": " + e.what());
  }
  auto* flat = dynamic_cast<faiss::IndexFlatIP*>(loaded.get());
  if (flat == nullptr) throw utils::Error("Index file " + path + " does not hold a flat inner-product index");
  return FlatIPIndex(std::make_unique<Impl>(std::move(*flat)));
}

// Sums the squares in double to limit rounding: {3, 4} has norm 5 and becomes {0.6, 0.8}.
std::vector<float> FlatIPIndex::normalized(std::vector<float> v) {
  double sum = 0.0;
  for (float x : v) sum += static_cast<double>(x) * static_cast<double>(x);
  const double norm = std::sqrt(sum);
  // Dividing by a zero norm would fill the vector with NaN, so such a vector comes back unchanged,
  // as does one with a norm that is not finite.
  if (norm == 0.0 || !std::isfinite(norm)) return v;
  for (float& x : v) x = static_cast<float>(x / norm);
  return v;
}

}  // namespace corvantis::vectorstores
