/*
 * Exercises FlatIPIndex with vectors small enough to check the scores by hand. The cases cover
 * search order, refused arguments, a round trip through a file, read and write failures,
 * renumbering after removal, and normalisation. Those that need files work in a TempDir.
 */
#include "corvantis/vectorstores/flat_index.hpp"

#include <gtest/gtest.h>

#include <fstream>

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
  // One call adds two rows, numbers 2 and 3.
  index.add_batch({0, 0, 1, 0.6f, 0.8f, 0});
  EXPECT_EQ(index.size(), 4u);
  auto r = index.search({0, 1, 0}, 2);
  ASSERT_EQ(r.ids.size(), 2u);
  EXPECT_EQ(r.ids[0], 1);
  // Row 3 scores 0.6 * 0 + 0.8 * 1 = 0.8, behind the exact match in row 1; rows 0 and 2 score 0.
  EXPECT_EQ(r.ids[1], 3);
  EXPECT_FLOAT_EQ(r.scores[0], 1.0f);
  EXPECT_FLOAT_EQ(r.scores[1], 0.8f);
  // k larger than the index gives every row.
  EXPECT_EQ(index.search({1, 0, 0}, 10).ids.size(), 4u);
  EXPECT_EQ(index.reconstruct(3), (std::vector<float>{0.6f, 0.8f, 0}));
}

TEST(FlatIPIndex, RefusesWrongDimensionsAndHandlesZeroK) {
  EXPECT_THROW(FlatIPIndex(0), utils::ValueError);
  FlatIPIndex index(4);
  EXPECT_THROW(index.add({1, 2, 3}), utils::ValueError);
  EXPECT_THROW(index.add({1, 2, 3, 4, 5}), utils::ValueError);
  EXPECT_THROW(index.add_batch({1, 2, 3, 4, 5}), utils::ValueError);
  // The refused calls above must not have left partial rows behind.
  EXPECT_EQ(index.size(), 0u);
  EXPECT_TRUE(index.search({1, 0, 0, 0}, 3).ids.empty());  // empty index
  index.add({1, 0, 0, 0});
  EXPECT_THROW(index.search({1, 0}, 1), utils::ValueError);
  EXPECT_TRUE(index.search({1, 0, 0, 0}, 0).ids.empty());
  EXPECT_THROW(index.search({1, 0, 0, 0}, -1), utils::ValueError);
  // With one row stored, 0 is the only valid number, so 1 is the first one past the end.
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
  auto r = back.search({1, 0}, 1);
  ASSERT_EQ(r.ids.size(), 1u);
  // Row 0 was normalised to {0.6, 0.8} and scores 0.6 here; row 1 scores 1.
  EXPECT_EQ(r.ids[0], 1);
  EXPECT_FLOAT_EQ(back.reconstruct(0)[0], 0.6f);
  // The reloaded index keeps working.
  back.add({0, 1});
  EXPECT_EQ(back.search({0, 1}, 1).ids[0], 2);
}

TEST(FlatIPIndex, ReadFailures) {
  corvantis::testing::TempDir dir;
  EXPECT_THROW(FlatIPIndex::read((dir.path() / "missing.idx").string()), utils::Error);
  auto junk = dir.path() / "junk.idx";
  {
    // The inner scope closes the stream, so the bytes are in the file before read() opens it.
    std::ofstream out(junk);
    out << "not an index";
  }
  EXPECT_THROW(FlatIPIndex::read(junk.string()), utils::Error);
  FlatIPIndex index(2);
  // The parent directories do not exist, so the file cannot be created.
  EXPECT_THROW(index.write((dir.path() / "no" / "such" / "dir.idx").string()), utils::Error);
}

TEST(FlatIPIndex, RemoveRowsCompactsTheRest) {
  FlatIPIndex index(2);
  index.add({1, 0});
  index.add({0, 1});
  index.add({0.6f, 0.8f});
  index.add({0.8f, 0.6f});
  // Row 1 is named twice but counts once, and 99 and -1 match no row, which leaves rows 1 and 3.
  EXPECT_EQ(index.remove_rows({1, 3, 1, 99, -1}), 2u);
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(index.reconstruct(0), (std::vector<float>{1, 0}));
  EXPECT_EQ(index.reconstruct(1), (std::vector<float>{0.6f, 0.8f}));
  // Old row 2 is now row 1 and wins with 0.8 against 0, so search reports the new numbers.
  EXPECT_EQ(index.search({0, 1}, 1).ids[0], 1);
  EXPECT_EQ(index.remove_rows({}), 0u);
}

TEST(FlatIPIndex, Normalized) {
  auto v = FlatIPIndex::normalized({3, 4});
  EXPECT_FLOAT_EQ(v[0], 0.6f);
  EXPECT_FLOAT_EQ(v[1], 0.8f);
  EXPECT_EQ(FlatIPIndex::normalized({0, 0}), (std::vector<float>{0, 0}));
}

}  // namespace
}  // namespace corvantis::vectorstores
