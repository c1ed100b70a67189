// The dominant mode of weighted proposals: where the weight agrees, not
// where the mean of everything lands.
#include "dominant_mode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

WeightedProposal grey(double v, double weight) { return WeightedProposal{Color3{v, v, v}, weight}; }

} // namespace

TEST(DominantMode, HeavierSideOfAnEdgeWinsByWeightNotByCount)
{
    struct Case {
        std::vector<WeightedProposal> proposals;
        double mode;  // grey value of the winning cluster
        double share; // its weight over the total
    };
    const std::vector<Case> cases = {
        {{grey(0.0, 1), grey(0.0, 1), grey(0.0, 1), grey(1.0, 1), grey(1.0, 1)}, 0.0, 0.6},
        // two heavy white proposals outweigh three light black ones
        {{grey(0.0, 1), grey(0.0, 1), grey(0.0, 1), grey(1.0, 2), grey(1.0, 2)}, 1.0, 4.0 / 7.0},
        // a minority far away does not pull the mode towards it
        {{grey(0.5, 1), grey(0.52, 1), grey(0.5, 1), grey(0.95, 1)}, (0.5 + 0.52 + 0.5) / 3, 0.75},
        {{grey(0.3, 5)}, 0.3, 1.0},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const DominantMode m = dominantMode(c.proposals.data(), static_cast<int>(c.proposals.size()));
        EXPECT_NEAR(m.mean.r, c.mode, 1e-12) << "case " << i;
        EXPECT_NEAR(m.share, c.share, 1e-12) << "case " << i;
        const Color3& rep = c.proposals[m.representative].color;
        EXPECT_LE(std::abs(rep.r - c.mode), kModeRadius) << "case " << i << ": representative outside the mode";
    }
}

TEST(DominantMode, RepresentativeIsTheFirstOfEqualNearestProposals)
{
    const WeightedProposal p[] = {grey(0.9, 1), grey(0.2, 1), grey(0.2, 1), grey(0.2, 1)};
    const DominantMode m = dominantMode(p, 4);
    EXPECT_EQ(m.representative, 1);
}

TEST(DominantMode, WeightedMeanSumsInOrder)
{
    const WeightedProposal p[] = {WeightedProposal{Color3{1.0, 0.0, 0.5}, 3.0},
                                  WeightedProposal{Color3{0.0, 1.0, 0.5}, 1.0}};
    const Color3 m = weightedMean(p, 2);
    EXPECT_DOUBLE_EQ(m.r, 0.75);
    EXPECT_DOUBLE_EQ(m.g, 0.25);
    EXPECT_DOUBLE_EQ(m.b, 0.5);
}
