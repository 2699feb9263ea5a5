#include "corvantis/stores/vectorstores/flat_index.hpp"

#include <faiss/IndexFlat.h>
#include <faiss/impl/IDSelector.h>
#include <faiss/impl/io.h>
#include <faiss/index_io.h>
#include <faiss/utils/Heap.h>
#include <faiss/utils/distances.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <limits>

#include "corvantis/common/exceptions.hpp"

namespace corvantis::vectorstores {

struct FlatIPIndex::Impl {
  explicit Impl(int d) : index(d) {}
  explicit Impl(faiss::IndexFlatIP&& other) : index(std::move(other)) {}
  faiss::IndexFlatIP index;
};

namespace {

void check_dim(const char* what, std::size_t got, int dim) {
  if (got != static_cast<std::size_t>(dim)) {
    throw utils::ValueError(std::string(what) + ": vector has " + std::to_string(got) + " dimensions, the index " +
                            std::to_string(dim));
  }
}

// The inner products of `query` with `rows` consecutive rows of `d` values, each summed in the
// order of the FAISS build we link (its generic fvec_inner_product: one product added after the
// other, no fused multiply-add), so that the values are FAISS's to the bit, as
// FlatIPIndex.SearchAnswersWhatFaissAnswers checks. The rows are summed side by side, which lets
// the processor overlap the additions that one row's sum would wait on.
constexpr faiss::Index::idx_t kRowsAtOnce = 8;
__attribute__((optimize("fp-contract=off"))) void inner_products(const float* query, const float* row, std::size_t d,
                                                                 std::size_t rows, float* out) {
  float sums[kRowsAtOnce] = {};
  for (std::size_t i = 0; i < d; ++i) {
    const float q = query[i];
    for (std::size_t r = 0; r < rows; ++r) sums[r] += q * row[r * d + i];
  }
  for (std::size_t r = 0; r < rows; ++r) out[r] = sums[r];
}

}  // namespace

FlatIPIndex::FlatIPIndex(int dim) {
  if (dim <= 0) throw utils::ValueError("FlatIPIndex: dimension must be positive, got " + std::to_string(dim));
  impl_ = std::make_unique<Impl>(dim);
}

FlatIPIndex::FlatIPIndex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FlatIPIndex::~FlatIPIndex() = default;
FlatIPIndex::FlatIPIndex(FlatIPIndex&&) noexcept = default;
FlatIPIndex& FlatIPIndex::operator=(FlatIPIndex&&) noexcept = default;

int FlatIPIndex::dim() const noexcept { return impl_ ? static_cast<int>(impl_->index.d) : 0; }

std::size_t FlatIPIndex::size() const noexcept { return impl_ ? static_cast<std::size_t>(impl_->index.ntotal) : 0; }

void FlatIPIndex::add(const std::vector<float>& vector) {
  check_dim("FlatIPIndex.add", vector.size(), dim());
  impl_->index.add(1, vector.data());
}

void FlatIPIndex::add_batch(const std::vector<float>& data) {
  const int d = dim();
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
  const std::int64_t n = std::min(k, total);
  if (n == 0) return result;  // FAISS refuses k = 0
  std::vector<float> distances(static_cast<std::size_t>(n));
  std::vector<faiss::Index::idx_t> labels(static_cast<std::size_t>(n));
  if (n < faiss::distance_compute_min_k_reservoir && faiss::distance_compute_blas_threshold > 1) {
    // What IndexFlatIP::search does for one query and so few results (the same sums and FAISS's
    // own result heap: the same scores, ties and order), without the parallel region it opens
    // for the query, which costs more than scanning a small index.
    using C = faiss::CMin<float, faiss::Index::idx_t>;
    const std::size_t d = impl_->index.d;
    const auto k = static_cast<std::size_t>(n);
    const float* row = impl_->index.get_xb();
    faiss::heap_heapify<C>(k, distances.data(), labels.data());
    float ips[kRowsAtOnce];
    for (faiss::Index::idx_t j = 0; j < total; j += kRowsAtOnce, row += kRowsAtOnce * d) {
      const auto rows = static_cast<std::size_t>(std::min<faiss::Index::idx_t>(kRowsAtOnce, total - j));
      inner_products(query.data(), row, d, rows, ips);
      for (std::size_t r = 0; r < rows; ++r) {
        const auto id = j + static_cast<faiss::Index::idx_t>(r);
        if (C::cmp(distances[0], ips[r])) faiss::heap_replace_top<C>(k, distances.data(), labels.data(), ips[r], id);
      }
    }
    faiss::heap_reorder<C>(k, distances.data(), labels.data());
  } else {
    impl_->index.search(1, query.data(), n, distances.data(), labels.data());
  }
  for (std::int64_t i = 0; i < n; ++i) {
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

void FlatIPIndex::reset() { impl_->index.reset(); }

void FlatIPIndex::write(const std::string& path) const {
  try {
    faiss::write_index(&impl_->index, path.c_str());
  } catch (const std::exception& e) {
    throw utils::Error("Cannot write index to " + path + ": " + e.what());
  }
}

namespace {

// The layout write() produces (FAISS's IndexFlatIP record), little-endian:
//   "IxFI", d (int32), ntotal (int64), two unused int64, is_trained (1 byte), metric (int32,
//   0 = inner product), the count of stored floats (uint64), then that many floats.
constexpr std::size_t kFlatHeaderBytes = 4 + 4 + 8 + 8 + 8 + 1 + 4 + 8;

template <typename T>
T field_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  T v;
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}

// Checks that `bytes` is exactly one flat inner-product index whose declared sizes match the
// bytes present, so that reading it allocates no more than the file holds.
void check_flat_record(const std::vector<std::uint8_t>& bytes, const std::string& path) {
  const auto refuse = [&](const std::string& why) {
    throw utils::Error("Index file " + path + " is not a flat inner-product index written here: " + why);
  };
  if (bytes.size() < kFlatHeaderBytes) refuse("it holds " + std::to_string(bytes.size()) + " bytes");
  if (std::memcmp(bytes.data(), "IxFI", 4) != 0) refuse("unknown record kind");
  const auto d = field_at<std::int32_t>(bytes, 4);
  const auto ntotal = field_at<std::int64_t>(bytes, 8);
  const auto trained = bytes[32];
  const auto metric = field_at<std::int32_t>(bytes, 33);
  const auto floats = field_at<std::uint64_t>(bytes, 37);
  if (d <= 0) refuse("dimension " + std::to_string(d));
  if (ntotal < 0) refuse("vector count " + std::to_string(ntotal));
  if (trained != 1) refuse("not marked trained");
  if (metric != 0) refuse("metric " + std::to_string(metric));
  const std::size_t data_bytes = bytes.size() - kFlatHeaderBytes;
  // The declared sizes must describe exactly the bytes present (checked without overflow).
  const auto present = static_cast<std::uint64_t>(data_bytes / sizeof(float));
  if (data_bytes % sizeof(float) != 0 || floats != present ||
      static_cast<std::uint64_t>(ntotal) != present / static_cast<std::uint64_t>(d) ||
      present % static_cast<std::uint64_t>(d) != 0) {
    refuse("it declares " + std::to_string(ntotal) + " vectors of " + std::to_string(d) + " dimensions in " +
           std::to_string(floats) + " floats but holds " + std::to_string(data_bytes) + " bytes of data");
  }
}

}  // namespace

FlatIPIndex FlatIPIndex::read(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) throw utils::Error("Index file not found: " + path);
  // Read once and checked whole before FAISS sees it: FAISS allocates what a record declares.
  faiss::VectorIOReader reader;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw utils::Error("Cannot read index from " + path);
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0) throw utils::Error("Cannot read index from " + path);
    in.seekg(0, std::ios::beg);
    reader.data.resize(static_cast<std::size_t>(size));
    if (size > 0 && !in.read(reinterpret_cast<char*>(reader.data.data()), size)) {
      throw utils::Error("Cannot read index from " + path);
    }
    if (in.peek() != std::char_traits<char>::eof()) throw utils::Error("Index file " + path + " changed while read");
  }
  check_flat_record(reader.data, path);
  std::unique_ptr<faiss::Index> loaded;
  try {
    loaded.reset(faiss::read_index(&reader));
  } catch (const std::exception& e) {
    throw utils::Error("Cannot read index from " + path + ": " + e.what());
  }
  auto* flat = dynamic_cast<faiss::IndexFlatIP*>(loaded.get());
  if (flat == nullptr) throw utils::Error("Index file " + path + " does not hold a flat inner-product index");
  return FlatIPIndex(std::make_unique<Impl>(std::move(*flat)));
}

std::vector<float> FlatIPIndex::normalized(std::vector<float> v) {
  double sum = 0.0;
  for (float x : v) sum += static_cast<double>(x) * static_cast<double>(x);
  const double norm = std::sqrt(sum);
  if (norm == 0.0 || !std::isfinite(norm)) return v;
  for (float& x : v) x = static_cast<float>(x / norm);
  return v;
}

}  // namespace corvantis::vectorstores
