// Basis of the lower bounds: reads a set's windows, writes their mean and an
// orthonormal basis of their leading principal directions, and projects any
// window (entry or query) onto it. Only the orthonormality of the basis
// matters for the bounds to hold; how well it follows the data only changes
// how much they prune.
#include "window_search_kernels.h"

#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <numeric>

bool isSafeWindow(const Neighborhood& w)
{
    for (const Color3& c : w.colors) {
        // Written so that NaN fails every test.
        if (!(std::fabs(c.r) <= kSafeColorLimit) || !(std::fabs(c.g) <= kSafeColorLimit) ||
            !(std::fabs(c.b) <= kSafeColorLimit))
            return false;
    }
    return true;
}

// Rotates n pairs (first[k * stride], second[k * stride]) by the angle with
// cosine c and sine s.
static void rotatePair(double* first, double* second, size_t stride, int n, double c, double s)
{
    for (int k = 0; k < n; ++k) {
        double& u = first[k * stride];
        double& v = second[k * stride];
        const double x = u, y = v;
        u = c * x - s * y;
        v = s * x + c * y;
    }
}

// Cyclic Jacobi rotations on the small symmetric n x n matrix a (destroyed):
// eigenvalues in values, eigenvector j in column j of vectors.
static void jacobiEigen(std::vector<double>& a, int n, std::vector<double>& vectors, std::vector<double>& values)
{
    vectors.assign(static_cast<size_t>(n) * n, 0.0);
    for (int i = 0; i < n; ++i)
        vectors[static_cast<size_t>(i) * n + i] = 1.0;
    for (int sweep = 0; sweep < 30; ++sweep) {
        double off = 0.0, diagonal = 0.0;
        for (int p = 0; p < n; ++p) {
            diagonal += a[static_cast<size_t>(p) * n + p] * a[static_cast<size_t>(p) * n + p];
            for (int q = p + 1; q < n; ++q)
                off += a[static_cast<size_t>(p) * n + q] * a[static_cast<size_t>(p) * n + q];
        }
        if (off <= 1e-24 * diagonal || off == 0.0)
            break;
        for (int p = 0; p < n; ++p) {
            for (int q = p + 1; q < n; ++q) {
                const double apq = a[static_cast<size_t>(p) * n + q];
                if (apq == 0.0)
                    continue;
                const double theta = (a[static_cast<size_t>(q) * n + q] - a[static_cast<size_t>(p) * n + p]) / (2.0 * apq);
                const double t = (theta >= 0.0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0);
                const double s = t * c;
                const size_t row = static_cast<size_t>(n);
                rotatePair(a.data() + p, a.data() + q, row, n, c, s);             // columns p, q
                rotatePair(a.data() + p * row, a.data() + q * row, 1, n, c, s);   // rows p, q
                rotatePair(vectors.data() + p, vectors.data() + q, row, n, c, s); // eigenvector columns
            }
        }
    }
    values.resize(n);
    for (int i = 0; i < n; ++i)
        values[i] = a[static_cast<size_t>(i) * n + i];
}

// Modified Gram-Schmidt, twice, on `rows` rows of length n: afterwards they
// are orthonormal to rounding. A row that collapses is replaced by a unit
// vector along the next coordinate axis that is not yet covered.
static void orthonormalizeRows(std::vector<double>& basis, int rows, int n)
{
    int axis = 0;
    for (int pass = 0; pass < 2; ++pass) {
        for (int j = 0; j < rows; ++j) {
            double* v = &basis[static_cast<size_t>(j) * n];
            for (int i = 0; i < j; ++i) {
                const double* u = &basis[static_cast<size_t>(i) * n];
                double dot = 0.0;
                for (int c = 0; c < n; ++c)
                    dot += u[c] * v[c];
                for (int c = 0; c < n; ++c)
                    v[c] -= dot * u[c];
            }
            double norm = 0.0;
            for (int c = 0; c < n; ++c)
                norm += v[c] * v[c];
            norm = std::sqrt(norm);
            if (norm < 1e-8) {
                // Rows < n, so some axis is independent of the rows before.
                std::fill(v, v + n, 0.0);
                v[axis++ % n] = 1.0;
                --j;  // orthogonalise the replacement too
                continue;
            }
            for (int c = 0; c < n; ++c)
                v[c] /= norm;
        }
    }
}


// ---- The same basis, fast ----
// Every sum below is one output's sum in the order of the plain form
// (buildWindowBasisPlain): the same operands added one by one from 0.0.
// What makes it faster is only that many outputs run side by side, in the
// lanes of a vector and in independent chains, where the plain form runs
// one dependent chain of additions after the other; no sum is split or
// reordered, so the basis comes out the same to the bit.

// Columns of the sample and covariance tables: the window's components,
// then zeros up to a multiple of the 16 outputs a kernel keeps side by side.
static constexpr int kPaddedComponents = 160;
static constexpr int kLanes = 16;
static_assert(kPaddedComponents % kLanes == 0 && kPaddedComponents >= kWindowComponents);
static_assert(sizeof(Neighborhood) == sizeof(double[kWindowComponents]),
              "a window is its 147 components in order, one double each");

// Four doubles side by side: each lane's product and sum is the one IEEE
// operation of the scalar form; the compiler lowers them to one AVX2
// register or two SSE2 halves.
typedef double Lanes4 __attribute__((vector_size(32)));
// (Loaded and stored through memcpy, and never passed by value: a vector
// in a function's signature would change its ABI between the clones.)
static inline void load4(Lanes4& v, const double* p) { std::memcpy(&v, p, sizeof v); }
static inline void store4(double* p, const Lanes4& v) { std::memcpy(p, &v, sizeof v); }
static_assert(kLanes == 16, "the kernels below keep 16 outputs in four Lanes4");

// Components first .. first + count - 1 of w in order (component c is
// windowComponent(w, c)).
static void windowComponents(const Neighborhood& w, int first, int count, double* out)
{
    std::memcpy(out, reinterpret_cast<const char*>(&w) + first * sizeof(double), count * sizeof(double));
}

// mean[c]: the components' sums over the set in set order, divided by its
// size. Threads take blocks of components; each sum stays on one thread.
static void meanWindowFast(const NeighborhoodSet& set, std::vector<double>& mean)
{
    constexpr int n = kWindowComponents;
    mean.assign(kPaddedComponents, 0.0);
    const int blocks = kPaddedComponents / kLanes;
    const size_t count = set.size();
#pragma omp parallel for schedule(static) if (count >= 4096)
    for (int block = 0; block < blocks; ++block) {
        const int first = block * kLanes;
        const int width = std::min(kLanes, n - first);
        double sums[kLanes] = {};
        for (size_t k = 0; k < count; ++k) {
            double y[kLanes];
            windowComponents(set[k], first, width, y);
            for (int l = 0; l < width; ++l)
                sums[l] += y[l];
        }
        for (int l = 0; l < width; ++l)
            mean[first + l] = sums[l] / static_cast<double>(count);
    }
    mean.resize(n);
}

// Adds to covariance (kPaddedComponents square, upper triangle by blocks of
// kLanes: entries (p, q) for q from p rounded down) the products
// y[p] * y[q] of `rows` sample rows, each row kPaddedComponents long, in
// row order.
__attribute__((target_clones("avx2", "default"))) static void addCovarianceRows(const double* samples, int rows,
                                                                                double* covariance)
{
    constexpr int n = kWindowComponents;
    constexpr int P = kPaddedComponents;
    // Rows p and p + 1 together (row 147 is padding, all zero): each load
    // of a sample's components serves both. Row p + 1 also gets the block
    // of row p's first columns, below its diagonal, which the mirroring
    // after the last sample overwrites with the same sums.
    for (int p = 0; p < n; p += 2) {
        for (int q0 = p / kLanes * kLanes; q0 < P; q0 += kLanes) {
            double* out0 = covariance + static_cast<size_t>(p) * P + q0;
            double* out1 = out0 + P;
            Lanes4 s0[4], s1[4];
            for (int m = 0; m < 4; ++m) {
                load4(s0[m], out0 + 4 * m);
                load4(s1[m], out1 + 4 * m);
            }
            for (int k = 0; k < rows; ++k) {
                const double* y = samples + static_cast<size_t>(k) * P;
                const Lanes4 y0 = {y[p], y[p], y[p], y[p]}, y1 = {y[p + 1], y[p + 1], y[p + 1], y[p + 1]};
                for (int m = 0; m < 4; ++m) {
                    Lanes4 yq;
                    load4(yq, y + q0 + 4 * m);
                    s0[m] = s0[m] + y0 * yq;
                    s1[m] = s1[m] + y1 * yq;
                }
            }
            for (int m = 0; m < 4; ++m) {
                store4(out0 + 4 * m, s0[m]);
                store4(out1 + 4 * m, s1[m]);
            }
        }
    }
}

// The plain form's covariance of every stride-th window (kPaddedComponents
// square, symmetric, zero beyond the components).
static void windowCovarianceFast(const NeighborhoodSet& set, const std::vector<double>& mean, size_t stride,
                                 std::vector<double>& covariance)
{
    constexpr int n = kWindowComponents;
    constexpr int P = kPaddedComponents;
    constexpr int kRowsPerPass = 64;  // 80 KB of samples, kept in the level-2 cache
    covariance.assign(static_cast<size_t>(P) * P, 0.0);
    std::vector<double> samples(static_cast<size_t>(kRowsPerPass) * P, 0.0);
    const size_t count = set.size();
    size_t k = 0;
    while (k < count) {
        int rows = 0;
        for (; rows < kRowsPerPass && k < count; ++rows, k += stride) {
            double* y = samples.data() + static_cast<size_t>(rows) * P;
            windowComponents(set[k], 0, n, y);
            for (int c = 0; c < n; ++c)
                y[c] -= mean[c];
        }
        addCovarianceRows(samples.data(), rows, covariance.data());
    }
    for (int p = 0; p < P; ++p)
        for (int q = 0; q < p; ++q)
            covariance[static_cast<size_t>(p) * P + q] = covariance[static_cast<size_t>(q) * P + p];
}

// product[j][p] = the sum over q of covariance(p, q) * basis[j][q] in q
// order, for kBasisDims rows of kWindowComponents. The covariance is
// symmetric, so its row q holds column q and the 16 outputs p of a block
// read 16 neighbouring numbers.
__attribute__((target_clones("avx2", "default"))) static void multiplyCovarianceFast(const double* covariance,
                                                                                     const double* basis,
                                                                                     double* product)
{
    constexpr int n = kWindowComponents;
    constexpr int P = kPaddedComponents;
    static_assert(kBasisDims % 2 == 0, "two basis rows share each load of the covariance");
    for (int j = 0; j < kBasisDims; j += 2) {
        const double* b0 = basis + static_cast<size_t>(j) * n;
        const double* b1 = b0 + n;
        for (int p0 = 0; p0 < n; p0 += kLanes) {
            Lanes4 s0[4] = {}, s1[4] = {};
            for (int q = 0; q < n; ++q) {
                const double* column = covariance + static_cast<size_t>(q) * P + p0;
                const Lanes4 bq0 = {b0[q], b0[q], b0[q], b0[q]}, bq1 = {b1[q], b1[q], b1[q], b1[q]};
                for (int m = 0; m < 4; ++m) {
                    Lanes4 c;
                    load4(c, column + 4 * m);
                    s0[m] = s0[m] + c * bq0;
                    s1[m] = s1[m] + c * bq1;
                }
            }
            double sums0[kLanes], sums1[kLanes];
            for (int m = 0; m < 4; ++m) {
                store4(sums0 + 4 * m, s0[m]);
                store4(sums1 + 4 * m, s1[m]);
            }
            const int width = std::min(kLanes, n - p0);
            std::memcpy(product + static_cast<size_t>(j) * n + p0, sums0, width * sizeof(double));
            std::memcpy(product + static_cast<size_t>(j + 1) * n + p0, sums1, width * sizeof(double));
        }
    }
}

// Row i (final) out of every later row of the transposed rows t (component
// c of row r at t[c * rows + r], rows a multiple of kLanes): the dot
// product d of rows i and r, the sum over c of t[c][i] * t[c][r] in c
// order, then t[c][r] -= d * t[c][i]. The later rows' sums run side by
// side, kLanes at a time (the block's rows up to i are summed but left
// alone).
__attribute__((target_clones("avx2", "default"))) static void projectOutOfLaterRows(double* t, int rows, int n,
                                                                                    int i)
{
    for (int r0 = (i + 1) / kLanes * kLanes; r0 < rows; r0 += kLanes) {
        Lanes4 d[4] = {};
        for (int c = 0; c < n; ++c) {
            const double ui = t[static_cast<size_t>(c) * rows + i];
            const Lanes4 u = {ui, ui, ui, ui};
            const double* v = t + static_cast<size_t>(c) * rows + r0;
            for (int m = 0; m < 4; ++m) {
                Lanes4 vm;
                load4(vm, v + 4 * m);
                d[m] = d[m] + u * vm;
            }
        }
        double dots[kLanes];
        for (int m = 0; m < 4; ++m)
            store4(dots + 4 * m, d[m]);
        const int first = std::max(0, i + 1 - r0);
        for (int c = 0; c < n; ++c) {
            const double u = t[static_cast<size_t>(c) * rows + i];
            double* v = t + static_cast<size_t>(c) * rows + r0;
            for (int l = first; l < kLanes; ++l)
                v[l] -= dots[l] * u;
        }
    }
}

// orthonormalizeRows to the bit, with the rows side by side: row r takes,
// as there, its projections on rows 0 .. r - 1 in order, then its norm;
// but as soon as row i is final it is projected out of every later row at
// once, so that the later rows' dot products run as independent chains
// instead of one after the other. The rows are worked on transposed
// (component c of row r at t[c * rows + r]).
static void orthonormalizeRowsFast(std::vector<double>& basis, int rows, int n)
{
    assert(rows % kLanes == 0 && "the rows are taken kLanes at a time");
    std::vector<double> t(static_cast<size_t>(n) * rows);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < n; ++c)
            t[static_cast<size_t>(c) * rows + r] = basis[static_cast<size_t>(r) * n + c];
    auto at = [&](int c, int r) -> double& { return t[static_cast<size_t>(c) * rows + r]; };
    // Row r minus its projection on row i (final), as the plain form does.
    auto projectOut = [&](int i, int r) {
        double dot = 0.0;
        for (int c = 0; c < n; ++c)
            dot += at(c, i) * at(c, r);
        for (int c = 0; c < n; ++c)
            at(c, r) -= dot * at(c, i);
    };
    int axis = 0;
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < rows; ++i) {
            // Row i has its projections on rows 0 .. i - 1 of this pass.
            for (;;) {
                double norm = 0.0;
                for (int c = 0; c < n; ++c)
                    norm += at(c, i) * at(c, i);
                norm = std::sqrt(norm);
                if (norm >= 1e-8) {
                    for (int c = 0; c < n; ++c)
                        at(c, i) /= norm;
                    break;
                }
                for (int c = 0; c < n; ++c)
                    at(c, i) = 0.0;
                at(axis++ % n, i) = 1.0;
                for (int k = 0; k < i; ++k)
                    projectOut(k, i);
            }
            projectOutOfLaterRows(t.data(), rows, n, i);
        }
    }
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < n; ++c)
            basis[static_cast<size_t>(r) * n + c] = t[static_cast<size_t>(c) * rows + r];
}

// The starting basis of the subspace iteration: the unit vectors of the
// kBasisDims components of largest variance (covariance rows rowStride
// apart), in that order.
static void startingBasis(const std::vector<double>& covariance, size_t rowStride, std::vector<double>& basis)
{
    constexpr int n = kWindowComponents;
    std::vector<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        return covariance[static_cast<size_t>(a) * rowStride + a] > covariance[static_cast<size_t>(b) * rowStride + b];
    });
    basis.assign(static_cast<size_t>(kBasisDims) * n, 0.0);
    for (int j = 0; j < kBasisDims; ++j)
        basis[static_cast<size_t>(j) * n + order[j]] = 1.0;
}

// The Rayleigh-Ritz step's small problem: projected (the covariance in the
// basis, kBasisDims x kBasisDims, upper triangle used) symmetrised and
// decomposed; ritz lists its eigenvectors (columns of vectors) by falling
// eigenvalue.
static void ritzVectors(std::vector<double>& projected, std::vector<double>& vectors, std::vector<int>& ritz)
{
    for (int i = 0; i < kBasisDims; ++i)  // symmetrise away rounding
        for (int j = 0; j < i; ++j)
            projected[static_cast<size_t>(i) * kBasisDims + j] = projected[static_cast<size_t>(j) * kBasisDims + i];
    std::vector<double> values;
    jacobiEigen(projected, kBasisDims, vectors, values);
    ritz.resize(kBasisDims);
    std::iota(ritz.begin(), ritz.end(), 0);
    std::stable_sort(ritz.begin(), ritz.end(), [&](int a, int b) { return values[a] > values[b]; });
}

// index.basisTransposed from index.basis.
static void transposeBasis(SearchIndex& index)
{
    constexpr int n = kWindowComponents;
    index.basisTransposed.resize(static_cast<size_t>(n) * kBasisDims);
    for (int j = 0; j < kBasisDims; ++j)
        for (int c = 0; c < n; ++c)
            index.basisTransposed[static_cast<size_t>(c) * kBasisDims + j] = index.basis[static_cast<size_t>(j) * n + c];
}

void buildWindowBasis(const NeighborhoodSet& set, SearchIndex& index)
{
    constexpr int n = kWindowComponents;
    constexpr int P = kPaddedComponents;
    const size_t count = set.size();
    meanWindowFast(set, index.mean);
    const size_t stride = std::max<size_t>(1, count / 1000);
    std::vector<double> covariance;
    windowCovarianceFast(set, index.mean, stride, covariance);

    std::vector<double>& basis = index.basis;
    startingBasis(covariance, P, basis);
    std::vector<double> product(static_cast<size_t>(kBasisDims) * n);
    for (int iteration = 0; iteration < 12; ++iteration) {
        multiplyCovarianceFast(covariance.data(), basis.data(), product.data());
        basis.swap(product);
        orthonormalizeRowsFast(basis, kBasisDims, n);
    }
    multiplyCovarianceFast(covariance.data(), basis.data(), product.data());

    // projected[i][j]: row i of the basis dotted with row j of the product,
    // the 48 sums of a row side by side over the product's transpose.
    std::vector<double> productTransposed(static_cast<size_t>(n) * kBasisDims);
    for (int j = 0; j < kBasisDims; ++j)
        for (int c = 0; c < n; ++c)
            productTransposed[static_cast<size_t>(c) * kBasisDims + j] = product[static_cast<size_t>(j) * n + c];
    std::vector<double> projected(static_cast<size_t>(kBasisDims) * kBasisDims);
    for (int i = 0; i < kBasisDims; ++i) {
        double* sums = &projected[static_cast<size_t>(i) * kBasisDims];
        std::fill(sums, sums + kBasisDims, 0.0);
        for (int c = 0; c < n; ++c) {
            const double b = basis[static_cast<size_t>(i) * n + c];
            const double* column = &productTransposed[static_cast<size_t>(c) * kBasisDims];
            for (int j = 0; j < kBasisDims; ++j)
                sums[j] += b * column[j];
        }
    }
    std::vector<double> vectors;
    std::vector<int> ritz;
    ritzVectors(projected, vectors, ritz);
    // Row j of the rotated basis: its 147 sums side by side, over i in order.
    for (int j = 0; j < kBasisDims; ++j) {
        double* sums = &product[static_cast<size_t>(j) * n];
        std::fill(sums, sums + n, 0.0);
        for (int i = 0; i < kBasisDims; ++i) {
            const double v = vectors[static_cast<size_t>(i) * kBasisDims + ritz[j]];
            const double* row = &basis[static_cast<size_t>(i) * n];
            for (int c = 0; c < n; ++c)
                sums[c] += v * row[c];
        }
    }
    basis.swap(product);
    orthonormalizeRowsFast(index.basis, kBasisDims, n);
    transposeBasis(index);
}

void buildWindowBasisPlain(const NeighborhoodSet& set, SearchIndex& index)
{
    constexpr int n = kWindowComponents;
    const size_t count = set.size();
    index.mean.assign(n, 0.0);
    for (const Neighborhood& w : set)
        for (int c = 0; c < n; ++c)
            index.mean[c] += windowComponent(w, c);
    for (int c = 0; c < n; ++c)
        index.mean[c] /= static_cast<double>(count);

    // A thousand windows spread over the set pin down the leading directions
    // well enough; the covariance of all of them dominated the build.
    const size_t stride = std::max<size_t>(1, count / 1000);
    std::vector<double> covariance(static_cast<size_t>(n) * n, 0.0);
    double y[n];
    for (size_t k = 0; k < count; k += stride) {
        for (int c = 0; c < n; ++c)
            y[c] = windowComponent(set[k], c) - index.mean[c];
        for (int p = 0; p < n; ++p)
            for (int q = p; q < n; ++q)
                covariance[static_cast<size_t>(p) * n + q] += y[p] * y[q];
    }
    for (int p = 0; p < n; ++p)
        for (int q = 0; q < p; ++q)
            covariance[static_cast<size_t>(p) * n + q] = covariance[static_cast<size_t>(q) * n + p];

    // Subspace iteration from the components of largest variance, then a
    // Rayleigh-Ritz step that orders the directions by the variance they
    // carry. A few products with the covariance are much cheaper than its
    // full eigen-decomposition (which took most of the build before).
    std::vector<double>& basis = index.basis;
    startingBasis(covariance, n, basis);
    std::vector<double> product(static_cast<size_t>(kBasisDims) * n);
    auto multiply = [&]() {
        for (int j = 0; j < kBasisDims; ++j)
            for (int p = 0; p < n; ++p) {
                double sum = 0.0;
                for (int q = 0; q < n; ++q)
                    sum += covariance[static_cast<size_t>(p) * n + q] * basis[static_cast<size_t>(j) * n + q];
                product[static_cast<size_t>(j) * n + p] = sum;
            }
    };
    for (int iteration = 0; iteration < 12; ++iteration) {
        multiply();
        basis.swap(product);
        orthonormalizeRows(basis, kBasisDims, n);
    }
    multiply();
    std::vector<double> projected(static_cast<size_t>(kBasisDims) * kBasisDims);
    for (int i = 0; i < kBasisDims; ++i)
        for (int j = 0; j < kBasisDims; ++j) {
            double sum = 0.0;
            for (int c = 0; c < n; ++c)
                sum += basis[static_cast<size_t>(i) * n + c] * product[static_cast<size_t>(j) * n + c];
            projected[static_cast<size_t>(i) * kBasisDims + j] = sum;
        }
    std::vector<double> vectors;
    std::vector<int> ritz;
    ritzVectors(projected, vectors, ritz);
    for (int j = 0; j < kBasisDims; ++j)
        for (int c = 0; c < n; ++c) {
            double sum = 0.0;
            for (int i = 0; i < kBasisDims; ++i)
                sum += vectors[static_cast<size_t>(i) * kBasisDims + ritz[j]] * basis[static_cast<size_t>(i) * n + c];
            product[static_cast<size_t>(j) * n + c] = sum;
        }
    basis.swap(product);
    orthonormalizeRows(index.basis, kBasisDims, n);
    transposeBasis(index);
}

// The projection as plain loops; its operations and their order define the
// bits of every kernel below. Inlined into each caller, so that the
// compiler vectorises the loops for the caller's instruction set.
__attribute__((always_inline)) static inline void projectWindowLoops(const SearchIndex& index, const Neighborhood& w,
                                                                      WindowCoords& out)
{
    constexpr int n = kWindowComponents;
    double y[n];
    for (int e = 0; e < kWindowSize; ++e) {
        y[3 * e] = w.colors[e].r - index.mean[3 * e];
        y[3 * e + 1] = w.colors[e].g - index.mean[3 * e + 1];
        y[3 * e + 2] = w.colors[e].b - index.mean[3 * e + 2];
    }
    // Accumulated across the coordinates (the compiler vectorises that
    // loop); the order only moves the coordinates within their rounding.
    // Local accumulators: the compiler cannot tell that out does not
    // overlap the basis, and would not keep them in registers.
    double coords[kBasisDims] = {};
    const double* transposed = index.basisTransposed.data();
    for (int c = 0; c < n; ++c) {
        const double* column = transposed + static_cast<size_t>(c) * kBasisDims;
        const double yc = y[c];
        for (int j = 0; j < kBasisDims; ++j)
            coords[j] += yc * column[j];
    }
    double norm = 0.0;
    for (int j = 0; j < kBasisDims; ++j) {
        out.coords[j] = coords[j];
        norm += coords[j] * coords[j];
    }
    out.norm = norm;
    // The residual is formed explicitly (not as |y|^2 - |coords|^2) so that
    // its norm keeps full relative accuracy when it is small.
    const double* basis = index.basis.data();
    for (int j = 0; j < kBasisDims; ++j) {
        const double* row = basis + static_cast<size_t>(j) * n;
        const double pj = coords[j];
        for (int c = 0; c < n; ++c)
            y[c] -= pj * row[c];
    }
    double residual = 0.0;
    for (int c = 0; c < n; ++c)
        residual += y[c] * y[c];
    out.residual = std::sqrt(residual);
}

static void projectWindowPlain(const SearchIndex& index, const Neighborhood& w, WindowCoords& out)
{
    projectWindowLoops(index, w, out);
}

__attribute__((target("avx2"))) static void projectWindowAvx2(const SearchIndex& index, const Neighborhood& w,
                                                              WindowCoords& out)
{
    projectWindowLoops(index, w, out);
}

// The same operations for P windows at once, with the windows held in
// registers: 147 components are 19 vectors of 8 doubles (the last one 3;
// a 20th, empty, evens the halves), which the 32 registers of AVX-512 keep
// through the 48 subtractions of the residual, where the loops above load
// and store the whole window once per basis row. Every lane does what the
// loops do to its component, in the same order; the two sums across lanes
// (the norm and the residual) stay scalar. Two windows side by side share
// every load of the basis and keep twice as many sums in flight (the
// coordinates' sums and the scalar ones are chains of dependent additions);
// their residuals go in two halves of 10 vectors each, to fit the
// registers.
static constexpr int kPaddedVectors = 20;

// The lanes of vector v of a window that hold components.
static constexpr __mmask8 componentLanes(int v)
{
    return v < kWindowComponents / 8 ? 0xFF : v == kWindowComponents / 8 ? (1u << (kWindowComponents % 8)) - 1 : 0;
}

template <int P>
__attribute__((target("avx512f"))) static void projectWindowsAvx512(const SearchIndex& index,
                                                                   const Neighborhood* const* windows,
                                                                   WindowCoords* const* outs)
{
    constexpr int n = kWindowComponents;
    constexpr int dims = kBasisDims / 8;
    constexpr int chunk = P == 1 ? kPaddedVectors : kPaddedVectors / 2;
    static_assert(sizeof(Neighborhood) == n * sizeof(double), "a window is 147 doubles, component-major");
    const double* mean = index.mean.data();
    alignas(64) double y[P][8 * kPaddedVectors];
    for (int p = 0; p < P; ++p) {
        const double* components = &windows[p]->colors[0].r;
#pragma GCC unroll 20
        for (int v = 0; v < kPaddedVectors; ++v)
            _mm512_store_pd(y[p] + 8 * v, _mm512_sub_pd(_mm512_maskz_loadu_pd(componentLanes(v), components + 8 * v),
                                                        _mm512_maskz_loadu_pd(componentLanes(v), mean + 8 * v)));
    }
    __m512d coords[P][dims];
    for (int p = 0; p < P; ++p)
        for (int k = 0; k < dims; ++k)
            coords[p][k] = _mm512_setzero_pd();
    const double* transposed = index.basisTransposed.data();
    for (int c = 0; c < n; ++c) {
        const double* column = transposed + static_cast<size_t>(c) * kBasisDims;
        __m512d columns[dims];
#pragma GCC unroll 6
        for (int k = 0; k < dims; ++k)
            columns[k] = _mm512_loadu_pd(column + 8 * k);
#pragma GCC unroll 2
        for (int p = 0; p < P; ++p) {
            const __m512d yc = _mm512_set1_pd(y[p][c]);
#pragma GCC unroll 6
            for (int k = 0; k < dims; ++k)
                coords[p][k] = _mm512_add_pd(coords[p][k], _mm512_mul_pd(yc, columns[k]));
        }
    }
    double norm[P] = {};
    for (int p = 0; p < P; ++p)
        for (int k = 0; k < dims; ++k)
            _mm512_storeu_pd(outs[p]->coords + 8 * k, coords[p][k]);
    for (int j = 0; j < kBasisDims; ++j)
        for (int p = 0; p < P; ++p)
            norm[p] += outs[p]->coords[j] * outs[p]->coords[j];
    const double* basis = index.basis.data();
    for (int first = 0; first < kPaddedVectors; first += chunk) {
        __m512d yv[P][chunk];
        for (int p = 0; p < P; ++p)
#pragma GCC unroll 20
            for (int v = 0; v < chunk; ++v)
                yv[p][v] = _mm512_load_pd(y[p] + 8 * (first + v));
        for (int j = 0; j < kBasisDims; ++j) {
            const double* row = basis + static_cast<size_t>(j) * n;
            __m512d pj[P];
            for (int p = 0; p < P; ++p)
                pj[p] = _mm512_set1_pd(outs[p]->coords[j]);
#pragma GCC unroll 20
            for (int v = 0; v < chunk; ++v) {
                const __m512d b = _mm512_maskz_loadu_pd(componentLanes(first + v), row + 8 * (first + v));
#pragma GCC unroll 2
                for (int p = 0; p < P; ++p)
                    yv[p][v] = _mm512_sub_pd(yv[p][v], _mm512_mul_pd(pj[p], b));
            }
        }
        for (int p = 0; p < P; ++p)
#pragma GCC unroll 20
            for (int v = 0; v < chunk; ++v)
                _mm512_store_pd(y[p] + 8 * (first + v), yv[p][v]);
    }
    double residual[P] = {};
    for (int c = 0; c < n; ++c)
        for (int p = 0; p < P; ++p)
            residual[p] += y[p][c] * y[p][c];
    for (int p = 0; p < P; ++p) {
        outs[p]->norm = norm[p];
        outs[p]->residual = std::sqrt(residual[p]);
    }
}

static void projectWindowAvx512(const SearchIndex& index, const Neighborhood& w, WindowCoords& out)
{
    const Neighborhood* windows[1] = {&w};
    WindowCoords* outs[1] = {&out};
    projectWindowsAvx512<1>(index, windows, outs);
}

bool projectionKernelRuns(ProjectionKernel kernel)
{
    switch (kernel) {
    case ProjectionKernel::plain: return true;
    case ProjectionKernel::avx2: return __builtin_cpu_supports("avx2");
    case ProjectionKernel::avx512: return __builtin_cpu_supports("avx512f");
    }
    return false;
}

ProjectionKernel fastestProjectionKernel()
{
    static const ProjectionKernel fastest = projectionKernelRuns(ProjectionKernel::avx512) ? ProjectionKernel::avx512
                                            : projectionKernelRuns(ProjectionKernel::avx2) ? ProjectionKernel::avx2
                                                                                            : ProjectionKernel::plain;
    return fastest;
}

void projectWindowWith(ProjectionKernel kernel, const SearchIndex& index, const Neighborhood& w, WindowCoords& out)
{
    switch (kernel) {
    case ProjectionKernel::plain: projectWindowPlain(index, w, out); return;
    case ProjectionKernel::avx2: projectWindowAvx2(index, w, out); return;
    case ProjectionKernel::avx512: projectWindowAvx512(index, w, out); return;
    }
}

void projectWindow(const SearchIndex& index, const Neighborhood& w, WindowCoords& out)
{
    projectWindowWith(fastestProjectionKernel(), index, w, out);
}

void projectWindowsWith(ProjectionKernel kernel, const SearchIndex& index, const Neighborhood* const* windows,
                        int32_t count, WindowCoords* const* outs)
{
    int32_t i = 0;
    if (kernel == ProjectionKernel::avx512)
        for (; i + 2 <= count; i += 2)
            projectWindowsAvx512<2>(index, windows + i, outs + i);
    for (; i < count; ++i)
        projectWindowWith(kernel, index, *windows[i], *outs[i]);
}

void projectWindows(const SearchIndex& index, const Neighborhood* const* windows, int32_t count,
                    WindowCoords* const* outs)
{
    projectWindowsWith(fastestProjectionKernel(), index, windows, count, outs);
}
