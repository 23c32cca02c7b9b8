// Sorting: 512 pseudo-random words by quicksort (median of three, recursion on the smaller
// part, insertion sort below 16) and, every other pass, 256 of them by heapsort; each result
// is checked in order and folded into the checksum.
// clang-format off
#include "workload.hpp"

extern const char workload_about[] = "quicksort of 512 words, heapsort of 256 every other pass";

namespace {

void insertion_sort(uint32_t* a, int n)
{
    for (int i = 1; i < n; ++i) {
        const uint32_t v = a[i];
        int j = i - 1;
        while (j >= 0 && a[j] > v) {
            a[j + 1] = a[j];
            --j;
        }
        a[j + 1] = v;
    }
}

inline void swap(uint32_t& x, uint32_t& y)
{
    const uint32_t t = x;
    x = y;
    y = t;
}

void quicksort(uint32_t* a, int n)
{
    while (n > 16) {
        const int mid = n / 2;
        if (a[mid] < a[0]) swap(a[mid], a[0]);
        if (a[n - 1] < a[0]) swap(a[n - 1], a[0]);
        if (a[n - 1] < a[mid]) swap(a[n - 1], a[mid]);
        const uint32_t pivot = a[mid];
        int i = 0, j = n - 1;
        for (;;) {
            while (a[i] < pivot) ++i;
            while (a[j] > pivot) --j;
            if (i >= j) break;
            swap(a[i], a[j]);
            ++i;
            --j;
        }
        /* a[0..j] <= pivot <= a[j+1..n-1]: recurse on the smaller side, loop on the other. */
        const int left = j + 1, right = n - left;
        if (left < right) {
            quicksort(a, left);
            a += left;
            n = right;
        } else {
            quicksort(a + left, right);
            n = left;
        }
    }
    insertion_sort(a, n);
}

void sift_down(uint32_t* a, int root, int n)
{
    for (;;) {
        int child = 2 * root + 1;
        if (child >= n) return;
        if (child + 1 < n && a[child + 1] > a[child]) ++child;
        if (a[root] >= a[child]) return;
        swap(a[root], a[child]);
        root = child;
    }
}

void heapsort(uint32_t* a, int n)
{
    for (int i = n / 2 - 1; i >= 0; --i) sift_down(a, i, n);
    for (int end = n - 1; end > 0; --end) {
        swap(a[0], a[end]);
        sift_down(a, 0, end);
    }
}

/* Order checked and contents folded: a sort that loses or reorders a word changes the sum. */
uint32_t fold_sorted(const uint32_t* a, int n, uint32_t sum)
{
    for (int i = 0; i < n; ++i) {
        if (i > 0 && a[i - 1] > a[i]) {
            return ~sum;
        }
        sum = peer::mix(sum, a[i]);
    }
    return sum;
}

uint32_t words[512];

}  // namespace

uint32_t workload_run(uint32_t passes)
{
    peer::Rng rng(0x50E7u);
    uint32_t sum = 0;
    for (uint32_t pass = 0; pass < passes; ++pass) {
        /* Some passes with narrow values: runs of equal keys. */
        const uint32_t mask = (pass % 5u) == 4u ? 0x3Fu : 0xFFFFFFFFu;
        for (int i = 0; i < 512; ++i) words[i] = rng.next() & mask;
        quicksort(words, 512);
        sum = fold_sorted(words, 512, sum);
        if ((pass & 1u) != 0u) {
            for (int i = 0; i < 256; ++i) words[i] = rng.next() & mask;
            heapsort(words, 256);
            sum = fold_sorted(words, 256, sum);
        }
    }
    return sum;
}

bool workload_vectors()
{
    uint32_t q[20] = {9, 3, 7, 1, 0, 8, 2, 6, 4, 5, 19, 13, 17, 11, 10, 18, 12, 16, 14, 15};
    uint32_t h[20] = {5, 5, 1, 0xFFFFFFFFu, 0, 3, 3, 3, 2, 9, 9, 8, 7, 0, 1, 2, 4, 6, 5, 5};
    static const uint32_t h_sorted[20] = {0, 0, 1, 1, 2, 2, 3, 3, 3, 4,
                                          5, 5, 5, 5, 6, 7, 8, 9, 9, 0xFFFFFFFFu};
    quicksort(q, 20);
    heapsort(h, 20);
    for (uint32_t i = 0; i < 20u; ++i) {
        if (q[i] != i || h[i] != h_sorted[i]) {
            return false;
        }
    }
    return true;
}
