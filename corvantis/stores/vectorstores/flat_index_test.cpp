/*
 * Checks the flat index against products small enough to work out by hand, and against a FAISS
 * IndexFlatIP given the same rows. The remaining tests cover refused arguments, the renumbering of
 * rows after a removal, and the file round trip, including files whose header has been altered.
 * Each test builds its own index, and those that touch the disk work inside a temporary directory,
 * so no state passes from one test to another.
 */
#include "corvantis/stores/vectorstores/flat_index.hpp"

#include <faiss/IndexFlat.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "corvantis/common/exceptions.hpp"
#include "testing/support.hpp"

namespace corvantis::vectorstores {
namespace {

TEST(FlatIPIndex, AddAndSearchByInnerProduct) {
  FlatIPIndex index(3);
  EXPECT_EQ(index.dim(), 3);
  EXPECT_EQ(index.size(), 0u);
  index.add({1, 0, 0});
  index.add({0, 1, 0});
  index.add_batch({0, 0, 1, 0.6f, 0.8f, 0});
  EXPECT_EQ(index.size(), 4u);
  // The products with rows 0 to 3 are 0, 1, 0 and 0.8, so the best two are row 1 and then row 3.
  auto r = index.search({0, 1, 0}, 2);
  ASSERT_EQ(r.ids.size(), 2u);
  EXPECT_EQ(r.ids[0], 1);
  EXPECT_EQ(r.ids[1], 3);
  EXPECT_FLOAT_EQ(r.scores[0], 1.0f);
  EXPECT_FLOAT_EQ(r.scores[1], 0.8f);
  // k larger than the index gives every row.
  EXPECT_EQ(index.search({1, 0, 0}, 10).ids.size(), 4u);
  EXPECT_EQ(index.reconstruct(3), (std::vector<float>{0.6f, 0.8f, 0}));
}

// A search answers exactly what FAISS's own flat index answers for the query: the same rows,
// scores and order, ties included (rows repeated, and coarse values that tie often), for every k
// up to past the whole index.
TEST(FlatIPIndex, SearchAnswersWhatFaissAnswers) {
  std::mt19937 rng(7);
  // Halved, these draws give -1, -0.5, 0, 0.5 and 1, which a float holds exactly, so equal
  // products tie exactly rather than nearly.
  std::uniform_int_distribution<int> coarse(-2, 2);
  for (int dim : {1, 3, 64}) {
    // None of these counts is a multiple of the eight rows scanned at once, so the last block is a
    // partial one: 150 rows are 18 full blocks and 6 rows.
    for (int rows : {1, 5, 150}) {
      FlatIPIndex ours(dim);
      faiss::IndexFlatIP theirs(dim);
      std::vector<float> data;
      for (int r = 0; r < rows; ++r) {
        if (r % 4 == 3) {
          data.insert(data.end(), data.end() - dim, data.end());  // a repeated row
        } else {
          for (int c = 0; c < dim; ++c) data.push_back(static_cast<float>(coarse(rng)) / 2.0f);
        }
      }
      ours.add_batch(data);
      theirs.add(rows, data.data());
      for (int q = 0; q < 3; ++q) {
        std::vector<float> query;
        for (int c = 0; c < dim; ++c) query.push_back(static_cast<float>(coarse(rng)) / 2.0f);
        // FAISS's reservoir threshold is 100 by default, so with 150 rows k = 99 takes the index's
        // own scan and k = 100 is handed to FAISS. Both paths have to agree with the reference.
        for (std::int64_t k : {1, 2, 7, 20, 99, 100, 149, 150, 400}) {
          // FAISS fills places it has no row for with label -1, so the reference is asked for no
          // more rows than exist.
          const std::int64_t n = std::min<std::int64_t>(k, rows);
          std::vector<float> scores(static_cast<std::size_t>(n));
          std::vector<faiss::Index::idx_t> ids(static_cast<std::size_t>(n));
          theirs.search(1, query.data(), n, scores.data(), ids.data());
          const FlatSearchResult got = ours.search(query, k);
          ASSERT_EQ(got.ids.size(), static_cast<std::size_t>(n)) << dim << " " << rows << " " << k;
          for (std::size_t i = 0; i < got.ids.size(); ++i) {
            EXPECT_EQ(got.ids[i], ids[i]) << "dim " << dim << " rows " << rows << " k " << k << " at " << i;
            // Exact equality instead of a tolerance, because the index promises the very scores
            // FAISS gives.
            EXPECT_EQ(got.scores[i], scores[i]) << "dim " << dim << " rows " << rows << " k " << k << " at " << i;
          }
        }
      }
    }
  }
}

TEST(FlatIPIndex, RefusesWrongDimensionsAndHandlesZeroK) {
  EXPECT_THROW(FlatIPIndex(0), utils::ValueError);
  FlatIPIndex index(4);
  EXPECT_THROW(index.add({1, 2, 3}), utils::ValueError);
  EXPECT_THROW(index.add({1, 2, 3, 4, 5}), utils::ValueError);
  EXPECT_THROW(index.add_batch({1, 2, 3, 4, 5}), utils::ValueError);
  // The length checks run before FAISS is called, so a refused add leaves no partial row behind.
  EXPECT_EQ(index.size(), 0u);
  EXPECT_TRUE(index.search({1, 0, 0, 0}, 3).ids.empty());  // empty index
  index.add({1, 0, 0, 0});
  EXPECT_THROW(index.search({1, 0}, 1), utils::ValueError);
  EXPECT_TRUE(index.search({1, 0, 0, 0}, 0).ids.empty());
  EXPECT_THROW(index.search({1, 0, 0, 0}, -1), utils::ValueError);
  // The index holds one row, number 0, which makes 1 the first number out of range.
  EXPECT_THROW(index.reconstruct(1), utils::ValueError);
  index.reset();
  EXPECT_EQ(index.size(), 0u);
}

TEST(FlatIPIndex, PersistsAndReloads) {
  corvantis::testing::TempDir dir;
  const std::string path = (dir.path() / "faiss.idx").string();
  FlatIPIndex index(2);
  index.add(FlatIPIndex::normalized({3, 4}));
  index.add(FlatIPIndex::normalized({1, 0}));
  index.write(path);
  FlatIPIndex back = FlatIPIndex::read(path);
  EXPECT_EQ(back.dim(), 2);
  EXPECT_EQ(back.size(), 2u);
  // The stored rows are {0.6, 0.8} and {1, 0}, with products 0.6 and 1, so row 1 wins.
  auto r = back.search({1, 0}, 1);
  ASSERT_EQ(r.ids.size(), 1u);
  EXPECT_EQ(r.ids[0], 1);
  EXPECT_FLOAT_EQ(back.reconstruct(0)[0], 0.6f);
  // The reloaded index keeps working.
  back.add({0, 1});
  // Numbering goes on after the two rows read from the file, so the added row is number 2.
  EXPECT_EQ(back.search({0, 1}, 1).ids[0], 2);
}

TEST(FlatIPIndex, ReadFailures) {
  corvantis::testing::TempDir dir;
  EXPECT_THROW(FlatIPIndex::read((dir.path() / "missing.idx").string()), utils::Error);
  auto junk = dir.path() / "junk.idx";
  {
    // The inner scope closes the stream, which flushes the text to disk before read() opens the
    // file. Its 12 characters are fewer than the 45 header bytes, so the size check already
    // refuses it.
    std::ofstream out(junk);
    out << "not an index";
  }
  EXPECT_THROW(FlatIPIndex::read(junk.string()), utils::Error);
  FlatIPIndex index(2);
  // The parent directories do not exist, so FAISS cannot open the file, and write() turns its
  // exception into utils::Error.
  EXPECT_THROW(index.write((dir.path() / "no" / "such" / "dir.idx").string()), utils::Error);
}

// An index file whose declared sizes do not match its bytes is refused before FAISS reads it:
// FAISS would allocate whatever the record declares (2^29 floats from a 77-byte file).
TEST(FlatIPIndex, DeclaredSizesMustMatchTheFile) {
  corvantis::testing::TempDir dir;
  const std::string good_path = (dir.path() / "good.idx").string();
  FlatIPIndex index(8);
  index.add(std::vector<float>(8, 0.5f));
  index.write(good_path);
  std::string good;
  {
    std::ifstream in(good_path, std::ios::binary);
    good.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // 45 header bytes and one row of 8 floats at 4 bytes each make 77. The offsets used below depend
  // on this layout.
  ASSERT_EQ(good.size(), 77u);
  // Returns a copy of the good file with the bytes at offset `at` overwritten. The value's C++
  // type must be as wide as the field, so that the neighbouring fields and the file length stay
  // unchanged.
  auto with = [&](std::size_t at, auto value) {
    std::string bytes = good;
    bytes.replace(at, sizeof value, reinterpret_cast<const char*>(&value), sizeof value);
    return bytes;
  };
  // Each entry breaks a rule of the header check. With dimension 16, 8 floats make 0 whole rows
  // while 1 is declared. Cut to 70 bytes, 25 data bytes remain, which is not a multiple of 4.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"data length 2^29", with(37, std::uint64_t{1} << 29)},
      {"data length 2^61", with(37, std::uint64_t{1} << 61)},
      {"data length one short", with(37, std::uint64_t{7})},
      {"vector count 2^40", with(8, std::int64_t{1} << 40)},
      {"vector count negative", with(8, std::int64_t{-1})},
      {"data length twice the data", with(37, std::uint64_t{16})},
      {"dimension zero", with(4, std::int32_t{0})},
      {"dimension negative", with(4, std::int32_t{-8})},
      {"dimension 16 for 8 floats", with(4, std::int32_t{16})},
      {"another metric", with(33, std::int32_t{1})},
      {"metric with an argument", with(33, std::int32_t{23})},
      {"not trained", with(32, std::uint8_t{0})},
      {"another record kind", with(0, std::array<char, 4>{'I', 'x', 'F', '2'})},
      {"id map around the index", with(0, std::array<char, 4>{'I', 'x', 'M', 'p'})},
      {"header cut short", good.substr(0, 40)},
      {"data cut short", good.substr(0, 70)},
      {"trailing bytes", good + "xxxx"},
      {"empty file", ""},
  };
  for (const auto& c : cases) {
    const auto path = dir.path() / "bad.idx";
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << c.bytes;
    }
    try {
      (void)FlatIPIndex::read(path.string());
      ADD_FAILURE() << c.name << ": read";
    } catch (const utils::Error& e) {
      // The message is checked as well as the type, since read() also throws utils::Error when
      // FAISS fails. This wording comes from the check that runs before FAISS.
      EXPECT_NE(std::string(e.what()).find("is not a flat inner-product index written here"), std::string::npos)
          << c.name << ": " << e.what();
    }
  }
  // The file as written reads, also when empty.
  EXPECT_EQ(FlatIPIndex::read(good_path).size(), 1u);
  // An empty index is a header with zero floats, and its dimension still has to survive the round
  // trip.
  FlatIPIndex(3).write((dir.path() / "empty.idx").string());
  EXPECT_EQ(FlatIPIndex::read((dir.path() / "empty.idx").string()).dim(), 3);
}

TEST(FlatIPIndex, RemoveRowsCompactsTheRest) {
  FlatIPIndex index(2);
  index.add({1, 0});
  index.add({0, 1});
  index.add({0.6f, 0.8f});
  index.add({0.8f, 0.6f});
  // Rows 1 and 3 go. The second 1 is not counted again, and 99 and -1 lie outside the index and
  // are skipped.
  EXPECT_EQ(index.remove_rows({1, 3, 1, 99, -1}), 2u);
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(index.reconstruct(0), (std::vector<float>{1, 0}));
  EXPECT_EQ(index.reconstruct(1), (std::vector<float>{0.6f, 0.8f}));
  // The old row 2 is now row 1, and its product 0.8 beats the 0 of row 0.
  EXPECT_EQ(index.search({0, 1}, 1).ids[0], 1);
  EXPECT_EQ(index.remove_rows({}), 0u);
}

TEST(FlatIPIndex, Normalized) {
  auto v = FlatIPIndex::normalized({3, 4});
  EXPECT_FLOAT_EQ(v[0], 0.6f);
  EXPECT_FLOAT_EQ(v[1], 0.8f);
  // A zero vector has norm 0 and is returned before the division, which would otherwise give NaN.
  EXPECT_EQ(FlatIPIndex::normalized({0, 0}), (std::vector<float>{0, 0}));
}

}  // namespace
}  // namespace corvantis::vectorstores
