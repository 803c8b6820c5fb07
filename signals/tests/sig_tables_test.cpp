// The compact tables of a configuration's signals: the identifier index (found by hash, walked
// in byte order of the identifiers) and the dependency pairs (walked by first signal, the pairs
// of one signal in the order entered).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "signals/tm_sig.h"
#include "signals/tm_sig_index.h"
#include "signals/tm_sig_links.h"

namespace {

std::vector<std::unique_ptr<tm_sig>> signals_named(const std::vector<std::string>& idents) {
  std::vector<std::unique_ptr<tm_sig>> out;
  for (const std::string& id : idents) {
    out.emplace_back(new tm_sig());
    out.back()->ident = id;
  }
  return out;
}

// The walk follows std::string's order whatever the identifiers share: long common beginnings,
// one a prefix of another, bytes above 0x7F (UTF-8), an embedded zero byte.
TEST(tm_sig_index, walk_is_in_byte_order_of_the_identifiers) {
  const std::vector<std::string> idents = {
      "V10_S2", "V1_S10", "V1_S2", "V1_S1", "ABCDEFGHIJ", "ABCDEFGH", "ABCDEFGHI", "ABCDEFGA",
      "Я_1", "Z", "_SEC", std::string("AB\0C", 4), "AB", "V1_S100", "a", "V100_S0"};
  auto sigs = signals_named(idents);
  tm_sig_index index;
  for (auto& s : sigs) ASSERT_TRUE(index.insert(s.get())) << s->ident;
  std::vector<std::string> expected = idents;
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> walked;
  for (const auto& e : index) {
    EXPECT_EQ(&e.first, &e.second->ident);
    walked.push_back(e.first);
  }
  EXPECT_EQ(walked, expected);
}

// Finds stay right while the table grows (from empty, after room was reserved for all, after
// room for a part and more signals came), a second signal of an identifier is refused, and an
// unknown identifier is not found.
TEST(tm_sig_index, find_and_refuse_across_growth) {
  std::vector<std::string> idents;
  for (int i = 0; i < 5000; ++i) idents.push_back("S" + std::to_string(i * 7919 % 5000));
  for (const size_t reserved : {size_t{0}, size_t{5000}, size_t{700}}) {
    SCOPED_TRACE(reserved);
    auto sigs = signals_named(idents);
    tm_sig_index index;
    for (size_t k = 0; k < sigs.size(); ++k) {
      if (k == 100 && reserved != 0) index.reserve(reserved);
      index.insert(sigs[k].get());
    }
    EXPECT_EQ(index.size(), 5000u);
    for (auto& s : sigs) EXPECT_EQ(index.find(s->ident), s.get()) << s->ident;
    tm_sig twin;
    twin.ident = "S17";
    EXPECT_FALSE(index.insert(&twin));
    EXPECT_EQ(index.find("S17"), sigs[std::find(idents.begin(), idents.end(), "S17") -
                                      idents.begin()].get());
    EXPECT_EQ(index.find("S5000"), nullptr);
  }
  EXPECT_EQ(tm_sig_index().find("S1"), nullptr);
}

// Pairs of one first signal keep their order; count and find answer for any first signal, also
// after more pairs came in out of order.
TEST(tm_sig_links, pairs_by_first_signal_in_the_order_entered) {
  tm_sig a, b, c, x, y, z;
  tm_sig_links links;
  links.emplace(&b, &x);
  links.emplace(&a, &y);
  links.emplace(&b, &z);
  links.emplace(&a, &x);
  EXPECT_EQ(links.count(&a), 2u);
  EXPECT_EQ(links.count(&b), 2u);
  EXPECT_EQ(links.count(&c), 0u);
  ASSERT_NE(links.find(&b), links.end());
  EXPECT_EQ(links.find(&b)->second, &x);
  EXPECT_EQ(links.find(&c), links.end());
  links.emplace(&c, &y);
  std::vector<std::pair<tm_sig*, tm_sig*>> walked(links.begin(), links.end());
  std::vector<std::pair<tm_sig*, tm_sig*>> expected = {{&a, &y}, {&a, &x}, {&b, &x}, {&b, &z},
                                                       {&c, &y}};
  std::stable_sort(expected.begin(), expected.end(),
                   [](const auto& l, const auto& r) { return std::less<tm_sig*>()(l.first, r.first); });
  EXPECT_EQ(walked, expected);
  links.clear();
  EXPECT_TRUE(links.empty());
  EXPECT_EQ(links.count(&a), 0u);
}

}  // namespace
