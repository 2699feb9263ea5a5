/*
 * Stretches the SHA-256 digest of a text over the requested dimension; the single and batch forms,
 * in double or single precision, go through the same arithmetic and keep the order of their input.
 */
#include "corvantis/vectorstores/providers/hash_embeddings.hpp"

#include "corvantis/common/hashing.hpp"
#include "corvantis/common/exceptions.hpp"

namespace corvantis::vectorstores::providers {

HashEmbeddings::HashEmbeddings() : HashEmbeddings(Options{}) {}

HashEmbeddings::HashEmbeddings(Options options) : dim_(options.dim) {}

std::vector<double> HashEmbeddings::vec(std::string_view text) const {
  // Has to come before the cast to size_t, which would turn -1 into a huge length. Zero passes and
  // gives an empty vector.
  if (dim_ < 0) throw utils::ValueError("negative dimensions are not allowed");
  const auto digest = core::sha256(text);
  std::vector<double> out(static_cast<size_t>(dim_));
  // Byte 0 gives -0.5 and byte 255 gives 0.5; at dimension 1536 the 32 bytes repeat 48 times.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<double>(digest[i % 32]) / 255.0 - 0.5;
  return out;
}

std::vector<std::vector<double>> HashEmbeddings::embed_documents_values(const std::vector<std::string>& texts) const {
  std::vector<std::vector<double>> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(vec(t));
  return out;
}

std::vector<float> HashEmbeddings::embed_query(const std::string& text) {
  std::vector<double> v = vec(text);
  // Narrows only after the double arithmetic, so both forms of a vector agree up to float
  // rounding.
  return std::vector<float>(v.begin(), v.end());
}

std::vector<std::vector<float>> HashEmbeddings::embed_documents(const std::vector<std::string>& texts) {
  std::vector<std::vector<float>> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(embed_query(t));
  return out;
}

}  // namespace corvantis::vectorstores::providers
