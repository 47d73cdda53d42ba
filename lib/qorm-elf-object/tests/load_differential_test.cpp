// The loader held against the model on random objects: the same image, sections, symbols and
// skipped sections, or the same problems in the same order, or the same object error; the
// caller's memory untouched when refused; the same relocation listing.
#include "model/load_differential.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/random_object.hpp"

namespace {

constexpr std::size_t objects_per_seed = 1500;

class RandomObjects : public testing::TestWithParam<std::uint64_t> {};

TEST_P(RandomObjects, LoadAsTheModelDoes) {
  std::mt19937_64 random(GetParam());
  std::size_t loaded = 0;
  std::size_t refused = 0;
  std::size_t disagreements = 0;
  std::vector<std::string> examples;
  for (std::size_t i = 0; i < objects_per_seed; ++i) {
    const random_object::Case made = random_object::generate(random);
    const load_model::Comparison comparison =
        load_model::compare(made.object, made.image_base, made.options());
    (comparison.path == load_model::Path::loaded ? loaded : refused) += 1;
    if (comparison.differences.empty()) continue;
    ++disagreements;
    if (examples.size() < 3) examples.push_back(comparison.differences);
  }
  std::string shown;
  for (const std::string& example : examples) shown += "\n" + example;
  EXPECT_EQ(disagreements, 0U) << "of " << objects_per_seed << " objects:" << shown;
  // Both ways must be well trodden for the agreement to mean anything.
  EXPECT_GT(loaded, objects_per_seed / 5);
  EXPECT_GT(refused, objects_per_seed / 5);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomObjects, testing::Values(1, 2, 3, 4));

}  // namespace
