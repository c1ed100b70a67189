// The fast basis build against the plain one: the same mean, basis and
// transposed basis to the bit, on exemplar levels and on sets that drive the
// Gram-Schmidt passes into their replacement of collapsed rows.
#include "window_search.h"
#include "window_search_kernels.h"

#include <gtest/gtest.h>

#include <omp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

struct BasisCase {
    std::string name;
    NeighborhoodSet set;
};

PlaneGrid<Color3> loadExample(const char* file)
{
    PlaneGrid<Color3> grid;
    const std::string path = std::string(WEAVE_EXAMPLES_DIR) + "/" + file;
    EXPECT_EQ(loadExemplar(path.c_str(), grid), 0) << path;
    return grid;
}

Neighborhood uniformWindow(double value)
{
    Neighborhood w;
    for (Color3& c : w.colors)
        c = Color3{value, value, value};
    return w;
}

std::vector<BasisCase> basisCases()
{
    std::vector<BasisCase> cases;
    // Exemplar levels: a level-2 set is sampled with a stride (over 1000
    // windows), the smaller ones are taken whole.
    for (const char* file : {"grass_128.png", "brick_64.png", "stone_64.png"}) {
        PlaneGrid<Color3> levels[3];
        levels[2] = loadExample(file);
        downsampleGrid(levels[2], levels[1]);
        downsampleGrid(levels[1], levels[0]);
        for (int level = 0; level < 3; ++level)
            cases.push_back({std::string(file) + " level " + std::to_string(level), buildNeighborhoodSet(levels[level])});
    }
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> unit(-kSafeColorLimit, kSafeColorLimit);
    NeighborhoodSet noise(1500);
    for (Neighborhood& w : noise)
        for (Color3& c : w.colors)
            c = Color3{unit(rng), unit(rng), unit(rng)};
    cases.push_back({"random colours", noise});
    // One window: zero covariance, every row collapses and is replaced by
    // a coordinate axis.
    cases.push_back({"one window", {uniformWindow(0.25)}});
    // Two distinct windows repeated: rank one, so all rows after the first
    // collapse at every iteration.
    NeighborhoodSet two;
    for (int k = 0; k < 40; ++k)
        two.push_back(uniformWindow(k % 2 ? 0.9 : 0.1));
    cases.push_back({"two windows repeated", two});
    // A few independent directions: rank 5, fewer than the basis rows.
    NeighborhoodSet few;
    for (int k = 0; k < 300; ++k) {
        Neighborhood w = uniformWindow(0.5);
        w.colors[k % 5].g = unit(rng);
        few.push_back(w);
    }
    cases.push_back({"rank five", few});
    return cases;
}

bool sameBits(const std::vector<double>& a, const std::vector<double>& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST(WindowBasis, FastEqualsPlainToTheBit)
{
    for (const BasisCase& c : basisCases()) {
        SearchIndex plain, fast;
        buildWindowBasisPlain(c.set, plain);
        buildWindowBasis(c.set, fast);
        EXPECT_TRUE(sameBits(plain.mean, fast.mean)) << c.name;
        EXPECT_TRUE(sameBits(plain.basis, fast.basis)) << c.name;
        EXPECT_TRUE(sameBits(plain.basisTransposed, fast.basisTransposed)) << c.name;
        EXPECT_EQ(fast.basis.size(), static_cast<size_t>(kBasisDims) * kWindowComponents) << c.name;
    }
}

// Threads share out blocks of components and rows of products; no sum
// moves between them, so one thread and many give the same basis.
TEST(WindowBasis, SameAtAnyThreadCount)
{
    const std::vector<BasisCase> cases = basisCases();
    const int threads = omp_get_max_threads();
    for (const BasisCase& c : {cases[2], cases[9]}) {
        SearchIndex one, many;
        omp_set_num_threads(1);
        buildWindowBasis(c.set, one);
        omp_set_num_threads(std::max(threads, 4));
        buildWindowBasis(c.set, many);
        omp_set_num_threads(threads);
        EXPECT_TRUE(sameBits(one.mean, many.mean)) << c.name;
        EXPECT_TRUE(sameBits(one.basis, many.basis)) << c.name;
    }
}

}  // namespace
