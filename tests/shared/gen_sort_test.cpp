#include "shared/gen_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

struct Item {
    int32_t key;
    int32_t payload;  // the starting index, to check stability
};

// Counts comparator calls through the context word.
int compare_items(void* context, const void* a, const void* b) {
    if (context) ++*static_cast<uint64_t*>(context);
    int32_t ka = static_cast<const Item*>(a)->key;
    int32_t kb = static_cast<const Item*>(b)->key;
    return (ka > kb) - (ka < kb);
}

enum class Shape { Random, FewKeys, TwoKeys, AllEqual, Sorted, Reversed, NearlySorted, OrganPipe, SortedEqualRuns };

const char* shape_name(Shape s) {
    static const char* const names[] = {"random",   "few keys",      "two keys",   "all equal",        "sorted",
                                        "reversed", "nearly sorted", "organ pipe", "sorted equal runs"};
    return names[static_cast<int>(s)];
}

std::vector<Item> make_items(Shape shape, size_t n, std::mt19937& rng) {
    std::vector<Item> items(n);
    for (size_t i = 0; i < n; ++i) {
        int32_t k = 0;
        int32_t si = static_cast<int32_t>(i);
        int32_t sn = static_cast<int32_t>(n);
        switch (shape) {
            case Shape::Random: k = static_cast<int32_t>(rng() % 1000000); break;
            case Shape::FewKeys: k = static_cast<int32_t>(rng() % 4); break;
            case Shape::TwoKeys: k = static_cast<int32_t>(rng() % 2); break;
            case Shape::AllEqual: k = 7; break;
            case Shape::Sorted: k = si; break;
            case Shape::Reversed: k = sn - si; break;
            case Shape::NearlySorted: k = si; break;
            case Shape::OrganPipe: k = si < sn / 2 ? si : sn - si; break;
            case Shape::SortedEqualRuns: k = si / 16; break;
        }
        items[i] = {k, si};
    }
    if (shape == Shape::NearlySorted && n > 1) {
        for (size_t s = 0; s < n / 50 + 1; ++s) std::swap(items[rng() % n], items[rng() % n]);
    }
    return items;
}

const Shape kShapes[] = {Shape::Random,   Shape::FewKeys,      Shape::TwoKeys,   Shape::AllEqual,       Shape::Sorted,
                         Shape::Reversed, Shape::NearlySorted, Shape::OrganPipe, Shape::SortedEqualRuns};

bool same_keys(const std::vector<Item>& a, const std::vector<Item>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const Item& x, const Item& y) { return x.key == y.key; });
}

bool same_items(const std::vector<Item>& a, const std::vector<Item>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const Item& x, const Item& y) { return x.key == y.key && x.payload == y.payload; });
}

// Both sorts against the standard library on every shape and on sizes
// around the small-range and stack-array limits.
TEST(SortTest, MatchesStandardSorts) {
    std::mt19937 rng(11);
    const size_t sizes[] = {0, 1, 2, 5, 6, 7, 35, 36, 37, 64, 65, 100, 1000, 4097};
    for (Shape shape : kShapes) {
        for (size_t n : sizes) {
            SCOPED_TRACE(testing::Message() << shape_name(shape) << " n=" << n);
            std::vector<Item> input = make_items(shape, n, rng);
            std::vector<Item> expected = input;
            std::stable_sort(expected.begin(), expected.end(), [](const Item& a, const Item& b) { return a.key < b.key; });

            std::vector<Item> quick = input;
            gen_qsort(nullptr, quick.data(), quick.size(), sizeof(Item), compare_items, nullptr);
            EXPECT_TRUE(same_keys(quick, expected));
            // Still a permutation of the input.
            auto by_payload = [](const Item& a, const Item& b) { return a.payload < b.payload; };
            std::vector<Item> sorted_payloads = quick;
            std::vector<Item> input_payloads = input;
            std::sort(sorted_payloads.begin(), sorted_payloads.end(), by_payload);
            std::sort(input_payloads.begin(), input_payloads.end(), by_payload);
            EXPECT_TRUE(same_items(sorted_payloads, input_payloads));

            std::vector<Item> stable = input;
            gen_qsort_index(nullptr, stable.data(), stable.size(), sizeof(Item), compare_items, nullptr);
            EXPECT_TRUE(same_items(stable, expected));
        }
    }
}

// A hundred thousand elements of every shape: the number of comparisons
// stays within a small multiple of n log2 n (a quadratic pass would need
// thousands of times more).
TEST(SortTest, NeverQuadratic) {
    std::mt19937 rng(5);
    const size_t n = 100000;
    const double limit = 3.0 * n * std::log2(static_cast<double>(n));
    for (Shape shape : kShapes) {
        SCOPED_TRACE(shape_name(shape));
        std::vector<Item> items = make_items(shape, n, rng);
        std::vector<Item> copy = items;
        uint64_t calls = 0;
        gen_qsort(&calls, items.data(), n, sizeof(Item), compare_items, nullptr);
        EXPECT_LT(static_cast<double>(calls), limit);
        EXPECT_TRUE(std::is_sorted(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.key < b.key; }));
        calls = 0;
        gen_qsort_index(&calls, copy.data(), n, sizeof(Item), compare_items, nullptr);
        EXPECT_LT(static_cast<double>(calls), limit);
        EXPECT_TRUE(std::is_sorted(copy.begin(), copy.end(), [](const Item& a, const Item& b) {
            return a.key < b.key || (a.key == b.key && a.payload < b.payload);
        }));
    }
}

TEST(SortTest, SmallFixtures) {
    int values[] = {3, 1, 2};
    gen_qsort(
        nullptr, values, 3, sizeof(int),
        [](void*, const void* a, const void* b) { return *static_cast<const int*>(a) - *static_cast<const int*>(b); },
        nullptr);
    EXPECT_EQ(values[0], 1);
    EXPECT_EQ(values[1], 2);
    EXPECT_EQ(values[2], 3);

    struct Pair {
        int number;
        char letter;
    };
    Pair pairs[] = {{1, 'a'}, {0, 'b'}, {1, 'c'}};
    gen_qsort_index(
        nullptr, pairs, 3, sizeof(Pair),
        [](void*, const void* a, const void* b) {
            return static_cast<const Pair*>(a)->number - static_cast<const Pair*>(b)->number;
        },
        nullptr);
    EXPECT_EQ(pairs[0].letter, 'b');
    EXPECT_EQ(pairs[1].letter, 'a');
    EXPECT_EQ(pairs[2].letter, 'c');

    // Count 0 touches nothing, not even a NULL array.
    gen_qsort(nullptr, nullptr, 0, 4, compare_items, nullptr);
    gen_qsort_index(nullptr, nullptr, 0, 4, compare_items, nullptr);
}

// Texts through the string comparator, and odd element sizes through a
// caller's swap and the byte-wise default swap.
TEST(SortTest, TextsAndOddElementSizes) {
    const char* texts[] = {"pear", nullptr, "apple", "", "fig"};
    gen_qsort(nullptr, texts, 5, sizeof(char*), gen_compare_string_ptrs, nullptr);
    // NULL compares as "", so the two may come in either order.
    EXPECT_TRUE(texts[0] == nullptr || *texts[0] == '\0');
    EXPECT_TRUE(texts[1] == nullptr || *texts[1] == '\0');
    EXPECT_STREQ(texts[2], "apple");
    EXPECT_STREQ(texts[3], "fig");
    EXPECT_STREQ(texts[4], "pear");

    // 3-byte elements starting at an odd address.
    std::mt19937 rng(3);
    std::vector<unsigned char> storage(1 + 3 * 200);
    unsigned char* elements = storage.data() + 1;
    for (size_t i = 0; i < storage.size() - 1; ++i) elements[i] = static_cast<unsigned char>(rng());
    auto by_three_bytes = [](void*, const void* a, const void* b) { return std::memcmp(a, b, 3); };
    static int swaps;
    swaps = 0;
    auto counting_swap = [](void* a, void* b, size_t size) {
        ++swaps;
        gen_swap_bytes(a, b, size);
    };
    gen_qsort_index(nullptr, elements, 200, 3, by_three_bytes, counting_swap);
    EXPECT_GT(swaps, 0);
    for (size_t i = 0; i + 1 < 200; ++i) EXPECT_LE(std::memcmp(elements + 3 * i, elements + 3 * i + 3, 3), 0);
}

TEST(SortTest, SwapBytes) {
    alignas(4) unsigned char a[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    alignas(4) unsigned char b[9] = {11, 12, 13, 14, 15, 16, 17, 18, 19};
    gen_swap_bytes(a, b, 8);  // words
    EXPECT_EQ(a[0], 11);
    EXPECT_EQ(a[7], 18);
    EXPECT_EQ(a[8], 9);
    EXPECT_EQ(b[7], 8);
    gen_swap_bytes(a + 1, b + 1, 3);  // bytes
    EXPECT_EQ(a[1], 2);
    EXPECT_EQ(a[3], 4);
    EXPECT_EQ(a[4], 15);
    EXPECT_EQ(b[3], 14);
}

int compare_ints(void*, const void* a, const void* b) {
    int x = *static_cast<const int*>(a);
    int y = *static_cast<const int*>(b);
    return (x > y) - (x < y);
}

TEST(SortTest, MedianAndPivot) {
    int values[3];
    const int orders[][3] = {{1, 2, 3}, {1, 3, 2}, {2, 1, 3}, {2, 3, 1}, {3, 1, 2}, {3, 2, 1}, {2, 2, 1}, {1, 2, 2}};
    for (const auto& order : orders) {
        std::copy(order, order + 3, values);
        int* m = static_cast<int*>(gen_med3(nullptr, &values[0], &values[1], &values[2], compare_ints));
        std::vector<int> sorted(order, order + 3);
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(*m, sorted[1]) << order[0] << order[1] << order[2];
    }
    // Below 36 elements: first, middle ((n+1)/2) and last.
    int small[7] = {5, 0, 0, 0, 9, 0, 7};
    EXPECT_EQ(gen_choose_pivot(nullptr, small, 7, sizeof(int), compare_ints), &small[6]);
    // From 36 on, each of the three is a median of three spaced n/8 apart.
    std::vector<int> big(40);
    for (int i = 0; i < 40; ++i) big[i] = i;
    EXPECT_EQ(gen_choose_pivot(nullptr, big.data(), 40, sizeof(int), compare_ints), &big[20]);
    big[15] = 100;  // middle group 15, 20, 25: median becomes 25
    EXPECT_EQ(gen_choose_pivot(nullptr, big.data(), 40, sizeof(int), compare_ints), &big[25]);
}

TEST(SortTest, BinarySearch) {
    const int values[] = {1, 3, 5, 7};
    struct Case {
        int line;
        int key;
        size_t count;
        int index;  // -1: NULL
    };
    const Case cases[] = {
        {__LINE__, 5, 4, 2}, {__LINE__, 4, 4, -1}, {__LINE__, 1, 4, 0}, {__LINE__, 7, 4, 3},
        {__LINE__, 8, 4, -1}, {__LINE__, 0, 4, -1}, {__LINE__, 5, 0, -1}, {__LINE__, 3, 1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        void* found = gen_bsearch(nullptr, &c.key, values, c.count, sizeof(int), compare_ints);
        EXPECT_EQ(found, c.index < 0 ? nullptr : &values[c.index]);
    }
}

}  // namespace
