/*
 * Sorts arrays of any element type in place by quicksort with a loop and a small stack of waiting
 * ranges, and searches sorted arrays by halving. Each range is split around a pivot chosen by
 * medians of three until it has fewer than 6 elements, which an exchange sort finishes. The stable
 * variant runs the same code with an extra array of starting positions that settles ties. Elements
 * are reached only through the caller's compare and swap callbacks, so the sort itself knows just
 * their size.
 */
#include "shared/gen_sort.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "shared/gen_memory.h"
#include "shared/gen_string.h"
#include "shared/genout.h"

namespace {

// Handles may be indexes or pointers; only compare looks behind them. The first test tells whether
// b is above or below a. If b is not the median it is an extreme, and the last comparison picks
// between a and c: for 3, 1, 2, b is the smallest, so the smaller of 3 and 2 is answered.
template <class Handle, class Compare>
Handle median_of_three(Handle a, Handle b, Handle c, Compare compare) {
    if (compare(a, b) > 0) {
        if (compare(b, c) >= 0) return b;
        return compare(a, c) <= 0 ? a : c;
    }
    if (compare(b, c) <= 0) return b;
    return compare(a, c) <= 0 ? c : a;
}

// Index of the pivot of [first, first + n), n >= 3.
template <class Compare>
size_t pivot_index(size_t first, size_t n, Compare compare) {
    size_t low = first;
    size_t mid = first + (n + 1) / 2;
    size_t high = first + n - 1;
    // For 40 elements from index 0, s is 5: low becomes the median of 0, 5 and 10, mid that of 15,
    // 20 and 25, high that of 29, 34 and 39.
    if (n >= 36) {
        size_t s = n / 8;
        low = median_of_three(low, low + s, low + 2 * s, compare);
        mid = median_of_three(mid - s, mid, mid + s, compare);
        high = median_of_three(high - 2 * s, high - s, high, compare);
    }
    return median_of_three(low, mid, high, compare);
}

// Elements addressed by index. With positions, a comparison that answers
// 0 is decided by the elements' starting positions, which travel with the
// elements; that makes every key distinct and the sort stable.
class Sorter {
public:
    Sorter(void* context, void* array, size_t size, gen_compare_fn compare, gen_swap_fn swap,
           int32_t* positions)
        : context_(context),
          base_(static_cast<char*>(array)),
          size_(size),
          compare_(compare),
          swap_(swap ? swap : gen_swap_bytes),
          positions_(positions) {}

    int compare(size_t i, size_t j) const {
        int r = compare_(context_, at(i), at(j));
        // Positions are distinct, so 0 remains only when i and j are the same element.
        if (r == 0 && positions_) r = positions_[i] < positions_[j] ? -1 : (positions_[i] > positions_[j] ? 1 : 0);
        return r;
    }
    void exchange(size_t i, size_t j) {
        swap_(at(i), at(j), size_);
        // Positions must move with their elements, or later ties would be decided by the wrong
        // starting places.
        if (positions_) std::swap(positions_[i], positions_[j]);
    }
    void sort(size_t count);

private:
    char* at(size_t i) const { return base_ + i * size_; }
    void exchange_sort(size_t first, size_t end);
    size_t partition(size_t first, size_t end);

    void* context_;
    char* base_;
    size_t size_;
    gen_compare_fn compare_;
    gen_swap_fn swap_;
    int32_t* positions_;
};

// After each pass of the outer loop, slot i holds the smallest element of [i, end). Testing i + 1
// < end rather than i < end - 1 keeps an empty range at 0 from wrapping around.
void Sorter::exchange_sort(size_t first, size_t end) {
    for (size_t i = first; i + 1 < end; ++i) {
        for (size_t j = i + 1; j < end; ++j) {
            if (compare(i, j) > 0) exchange(i, j);
        }
    }
}

// Splits [first, end) around its pivot and answers the pivot's final
// index. The cursors stop at elements equal to the pivot too, so that
// runs of equal keys are spread over both sides instead of all landing on
// one side (which would make few distinct keys quadratic).
size_t Sorter::partition(size_t first, size_t end) {
    // Throughout the loop i <= p <= j holds, nothing before i sorts after the pivot and nothing
    // after j sorts before it. For 4 6 1 3 5 2 the pivot is 3 at index 3; the exchanges give 2 6 1
    // 3 5 4, then 2 3 1 6 5 4, then 2 1 3 6 5 4, and 2 is answered.
    size_t p = pivot_index(first, end - first, [this](size_t a, size_t b) { return compare(a, b); });
    size_t i = first;
    size_t j = end - 1;
    while (i < j) {
        while (i < p && compare(i, p) < 0) ++i;
        while (j > p && compare(p, j) < 0) --j;
        // Both cursors have met on the pivot; leaving here keeps the swap callback from getting
        // one element as both arguments.
        if (i == j) break;
        exchange(i, j);
        // The exchange moved the pivot itself, so p follows it. Only the other cursor steps on,
        // since the one now on the pivot must not pass it.
        if (p == i) {
            p = j;
            ++i;
        } else if (p == j) {
            p = i;
            --j;
        } else {
            ++i;
            --j;
        }
    }
    return p;
}

void Sorter::sort(size_t count) {
    struct Range {
        size_t first;
        size_t end;
    };
    Range pending[64];
    int depth = 0;
    size_t first = 0;
    size_t end = count;
    for (;;) {
        if (end - first < 6) {
            exchange_sort(first, end);
        } else {
            size_t p = partition(first, end);
            // The pivot is in its final place and belongs to neither side. If 100 elements split
            // at 70, left is 70 and right 29: [0, 70) waits and the loop goes on with [71, 100).
            size_t left = p - first;
            size_t right = end - p - 1;
            if (left > 1 && right > 1) {
                GEN_CHECK(depth < 64);
                // The larger side waits; the smaller one goes on, which
                // bounds the pending ranges by log2 of the count.
                if (left > right) {
                    pending[depth++] = {first, p};
                    first = p + 1;
                } else {
                    pending[depth++] = {p + 1, end};
                    end = p;
                }
                continue;
            }
            if (left > 1) {
                end = p;
                continue;
            }
            if (right > 1) {
                first = p + 1;
                continue;
            }
        }
        // Reached only after an exchange sort: a range of 6 or more leaves at least 5 elements
        // beside the pivot, so one side always has more than one and the loop continues with it.
        if (depth == 0) return;
        --depth;
        first = pending[depth].first;
        end = pending[depth].end;
    }
}

}  // namespace

void gen_qsort(void* context, void* array, size_t count, size_t size, gen_compare_fn compare,
               gen_swap_fn swap) {
    if (count < 2 || !array) return;
    Sorter(context, array, size, compare, swap, nullptr).sort(count);
}

void gen_qsort_index(void* context, void* array, size_t count, size_t size, gen_compare_fn compare,
                     gen_swap_fn swap) {
    if (count < 2 || !array) return;
    // Positions are stored as int32_t, so a larger count could not be numbered.
    GEN_CHECK(count <= static_cast<size_t>(INT32_MAX));
    int32_t local[64];
    int32_t* positions = local;
    if (count > 64) positions = static_cast<int32_t*>(gen_calloc_hook(count, sizeof(int32_t)));
    for (size_t i = 0; i < count; ++i) positions[i] = static_cast<int32_t>(i);
    Sorter(context, array, size, compare, swap, positions).sort(count);
    if (positions != local) gen_free_hook(positions);
}

// The match, if there is one, stays within the count elements from base. With 5 elements the probe
// is index 2; a key after it moves base to index 3 and leaves 5 - 3 = 2. Among several equal
// elements any one may be answered.
void* gen_bsearch(void* context, const void* key, const void* array, size_t count, size_t size,
                  gen_compare_fn compare) {
    const char* base = static_cast<const char*>(array);
    while (count != 0) {
        size_t half = count / 2;
        const char* element = base + half * size;
        int r = compare(context, key, element);
        if (r == 0) return const_cast<char*>(element);
        if (r < 0) {
            count = half;
        } else {
            base = element + size;
            count -= half + 1;
        }
    }
    return nullptr;
}

// The arguments are the addresses of array elements, which are themselves pointers, hence the
// extra dereference. A search with this comparator needs the address of a text pointer as key.
int gen_compare_string_ptrs(void*, const void* a, const void* b) {
    return gen_strcmp(*static_cast<const char* const*>(a), *static_cast<const char* const*>(b));
}

void gen_swap_bytes(void* a, void* b, size_t size) {
    auto* pa = static_cast<unsigned char*>(a);
    auto* pb = static_cast<unsigned char*>(b);
    // Twelve aligned bytes take 3 steps, while 6 bytes take 6, since a word step would run past
    // the end.
    bool words = reinterpret_cast<uintptr_t>(pa) % 4 == 0 && reinterpret_cast<uintptr_t>(pb) % 4 == 0 && size % 4 == 0;
    size_t step = words ? 4 : 1;
    for (size_t i = 0; i < size; i += step) {
        unsigned char t[4];
        std::memcpy(t, pa + i, step);
        std::memcpy(pa + i, pb + i, step);
        std::memcpy(pb + i, t, step);
    }
}

void* gen_med3(void* context, void* a, void* b, void* c, gen_compare_fn compare) {
    return median_of_three(a, b, c, [&](void* x, void* y) { return compare(context, x, y); });
}

// Uses the same choice as the sort, with indexes counted from first and turned back into an
// address. Equal elements are not told apart by position here.
void* gen_choose_pivot(void* context, void* first, size_t count, size_t size, gen_compare_fn compare) {
    char* base = static_cast<char*>(first);
    size_t index = pivot_index(0, count, [&](size_t x, size_t y) {
        return compare(context, base + x * size, base + y * size);
    });
    return base + index * size;
}
