/*
 * Checks how the category labels held by a multiclass model's class models are combined. Small
 * builders assemble encoders by raw feature id and wrap them into one bare model per class; the
 * tests then ask for two maps keyed by that id. One map merges the labels met across the classes,
 * the other takes a feature's pooled members from a single class. The order of the classes decides
 * both results.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cat/labels.hpp"
#include "scoring/multiclass.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using Labels = std::vector<std::string>;

// Without members a level stands for its own label: level("b") gets the members {"b"}.
CatLevel level(std::string label, Labels members = {}) {
  CatLevel l;
  l.label = label;
  l.members = members.empty() ? Labels{label} : members;
  l.bin = 1;
  l.weight = 1.0f;
  return l;
}

CatLevel rare(Labels members) { return level(std::string(kCatRareLabel), std::move(members)); }

CatEncoder encoder(std::uint32_t raw, std::vector<CatLevel> levels) {
  CatEncoder e;
  e.raw = FeatureId{raw};
  e.levels = std::move(levels);
  return e;
}

// One class model per list of encoders; nothing else of the models is read.
MultiClassModel classes(std::vector<std::vector<CatEncoder>> per_class) {
  MultiClassModel mc;
  for (auto& encoders : per_class) {
    Model m;
    m.schema.cat_encoders.encoders = std::move(encoders);
    mc.classes.push_back(std::move(m));
  }
  return mc;
}

TEST(MulticlassLabels, KnownLabelsMergeInFirstMetOrderAcrossClasses) {
  const MultiClassModel mc = classes({
      {encoder(5, {level("b"), level("a")})},
      {encoder(5, {level("a"), level("c")}), encoder(2, {level("x")})},
      {encoder(5, {rare({"c", "d"})})},
  });
  const auto known = merged_known_labels(mc);
  ASSERT_EQ(known.size(), 2u);
  // Class 0 gives b and a; class 1 repeats a and adds c; the pooled level of class 2 adds only d,
  // and its own label is not listed.
  EXPECT_EQ(known.at(5), (Labels{"b", "a", "c", "d"}));
  EXPECT_EQ(known.at(2), (Labels{"x"}));
  EXPECT_EQ(known.begin()->first, 2u);  // ascending raw id
}

TEST(MulticlassLabels, FirstClassThatPooledAFeatureDecidesItsMembers) {
  const MultiClassModel mc = classes({
      {encoder(5, {level("a")}), encoder(7, {rare({"p", "q"})})},
      {encoder(5, {rare({"b", "c"})}), encoder(7, {rare({"q", "r"})})},
      {encoder(5, {rare({"d"})})},
  });
  const auto members = first_rare_members(mc);
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members.at(5), (Labels{"b", "c"}));  // class 0 pooled nothing for feature 5
  EXPECT_EQ(members.at(7), (Labels{"p", "q"}));  // both pooled: class 0's
}

TEST(MulticlassLabels, ModelsWithoutEncodersOrClassesListNothing) {
  EXPECT_TRUE(merged_known_labels(classes({{}, {}})).empty());
  EXPECT_TRUE(first_rare_members(classes({{}, {}})).empty());
  EXPECT_TRUE(merged_known_labels(MultiClassModel{}).empty());
  EXPECT_TRUE(first_rare_members(MultiClassModel{}).empty());
}

}  // namespace
}  // namespace vostrel
