// Colour set accumulation: skipping, merging into a near entry, appending.
#include <gtest/gtest.h>

#include <initializer_list>

#include "colour/colour.h"

namespace {

using kolvik::palrec;

// Drives addcolor on small palettes and compares the colour words and the entry count it leaves
// behind. Colours are packed with red in the low byte and alpha in the high byte, and alpha
// defaults to 0 because the sets start out zeroed. One test runs a table of single additions, each
// on a fresh record; the others cover leftover alpha, the order of arrivals and a set filled to
// its limit.
constexpr std::uint32_t rgb(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a = 0)
{
    return r | g << 8 | b << 16 | a << 24;
}

struct col { int r, g, b; };

palrec cleared()
{
    palrec p;
    p.count = 0;
    // Expected words with alpha 0 rely on this: an append leaves the slot's alpha byte alone, so
    // leftovers here would show up in the results.
    p.colour.fill(0);
    return p;
}

// A set holding exactly these entries, as a caller's cleared record would.
palrec setof(std::initializer_list<std::uint32_t> entries)
{
    palrec p = cleared();
    // Stored directly, not through addcolor, so each word keeps its alpha and near entries are not
    // merged.
    for (std::uint32_t e : entries) p.colour[p.count++] = e;
    return p;
}

TEST(addcolor, single_additions)
{
    struct tcase {
        const char* why;
        std::vector<std::uint32_t> before;
        col add;
        std::vector<std::uint32_t> after;
    };
    // A pair is an even value and the odd one above it, such as 100 and 101. Distances are sums of
    // squared channel differences: (105, 101, 101) against (100, 100, 100) gives 25 + 1 + 1 = 27.
    // A merge leaves the lower value in each channel.
    const tcase cases[] = {
        {"first colour of an empty set becomes entry 0", {}, {10, 20, 30}, {rgb(10, 20, 30)}},
        {"exact match changes nothing", {rgb(10, 20, 30)}, {10, 20, 30}, {rgb(10, 20, 30)}},
        {"exact match later in the set wins over an earlier candidate",
         {rgb(101, 101, 101), rgb(100, 100, 100)}, {100, 100, 100}, {rgb(101, 101, 101), rgb(100, 100, 100)}},
        {"every channel in the same pair: merged, rounded down",
         {rgb(100, 51, 200)}, {101, 50, 200}, {rgb(100, 50, 200)}},
        {"101 and 102 lie in different pairs: appended at distance 1",
         {rgb(101, 50, 200)}, {102, 50, 200}, {rgb(101, 50, 200), rgb(102, 50, 200)}},
        {"no candidate at distance 27: appended",
         {rgb(100, 100, 100)}, {105, 101, 101}, {rgb(100, 100, 100), rgb(105, 101, 101)}},
        {"no candidate at distance 4: appended",
         {rgb(100, 100, 100)}, {102, 100, 100}, {rgb(100, 100, 100), rgb(102, 100, 100)}},
        {"candidate at distance 1: merged", {rgb(100, 100, 100)}, {101, 100, 100}, {rgb(100, 100, 100)}},
        {"equal distances: the lower index is merged",
         {rgb(100, 100, 100), rgb(101, 101, 100)}, {100, 101, 101}, {rgb(100, 100, 100), rgb(101, 101, 100)}},
        {"nearer candidate wins over an earlier one",
         {rgb(101, 101, 101), rgb(101, 100, 100)}, {100, 100, 100}, {rgb(101, 101, 101), rgb(100, 100, 100)}},
        {"distance 1 in different channels: the lower index is merged",
         {rgb(11, 20, 30), rgb(10, 20, 31)}, {10, 20, 30}, {rgb(10, 20, 30), rgb(10, 20, 31)}},
        {"merging a higher colour never raises the entry",
         {rgb(100, 100, 100)}, {101, 101, 101}, {rgb(100, 100, 100)}},
        {"merging a lower colour lowers the entry", {rgb(101, 101, 101)}, {100, 100, 100}, {rgb(100, 100, 100)}},
        {"merged entry keeps its alpha", {rgb(101, 7, 255, 0xAB)}, {100, 6, 254}, {rgb(100, 6, 254, 0xAB)}},
        {"exact match ignores alpha", {rgb(1, 2, 3, 0xFF)}, {1, 2, 3}, {rgb(1, 2, 3, 0xFF)}},
        {"channel extremes 0 and 255 merge within their pairs",
         {rgb(1, 255, 0)}, {0, 254, 1}, {rgb(0, 254, 0)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        palrec p = cleared();
        // Passing these through addcolor would collapse starting sets such as 101,101,101 and
        // 100,100,100 into one entry.
        for (std::uint32_t e : c.before) p.colour[p.count++] = e;
        kolvik::addcolor(p, c.add.r, c.add.g, c.add.b, 256);
        ASSERT_EQ(p.count, c.after.size());
        for (std::size_t i = 0; i < c.after.size(); ++i) EXPECT_EQ(p.colour[i], c.after[i]) << "entry " << i;
        // Slots past the count must still be zero, so a stray write beyond the set is caught too.
        for (std::size_t i = c.after.size(); i < p.colour.size(); ++i) ASSERT_EQ(p.colour[i], 0u) << "entry " << i;
    }
}

TEST(addcolor, appended_entry_keeps_the_slot_alpha)
{
    // Only R, G and B are written: a slot that held alpha keeps it.
    palrec p = setof({rgb(0, 0, 0)});
    // Slot 1 is the next free one, as the count is 1.
    p.colour[1] = 0xEE000000u;
    kolvik::addcolor(p, 9, 8, 7, 256);
    ASSERT_EQ(p.count, 2u);
    EXPECT_EQ(p.colour[1], rgb(9, 8, 7, 0xEE));
}

TEST(addcolor, arrival_order_decides)
{
    // Early colours claim entries; later near ones only nudge them.
    const col stream[] = {{51, 51, 51}, {50, 50, 50}, {53, 53, 53}, {52, 52, 52}, {51, 51, 51}, {200, 0, 0}};
    palrec p = cleared();
    // The fifth colour, 51, is at squared distance 3 from both 50 and 52, but shares its pairs
    // only with 50, so entry 0 takes it.
    for (const col& c : stream) kolvik::addcolor(p, c.r, c.g, c.b, 256);
    ASSERT_EQ(p.count, 3u);
    EXPECT_EQ(p.colour[0], rgb(50, 50, 50));  // 51 merged with 50; the later 51 merges again
    EXPECT_EQ(p.colour[1], rgb(52, 52, 52));
    EXPECT_EQ(p.colour[2], rgb(200, 0, 0));
}

TEST(addcolor, fills_to_the_limit_with_colours_kept_apart)
{
    palrec p = cleared();
    // Grid steps of 16 in red and green put any two colours in different pairs, so all 256 are
    // appended.
    for (int i = 0; i < 256; ++i) kolvik::addcolor(p, (i % 16) * 16, (i / 16) * 16, 7, 256);
    ASSERT_EQ(p.count, 256u);
    EXPECT_EQ(p.colour[0], rgb(0, 0, 7));
    EXPECT_EQ(p.colour[17], rgb(16, 16, 7));
    EXPECT_EQ(p.colour[255], rgb(240, 240, 7));
    // A merge still works on a full set.
    kolvik::addcolor(p, 241, 241, 6, 256);
    // 241 pairs with 240 and 6 with 7; only blue drops, which shows the merge took place.
    EXPECT_EQ(p.colour[255], rgb(240, 240, 6));
    EXPECT_EQ(p.count, 256u);
}

}  // namespace
