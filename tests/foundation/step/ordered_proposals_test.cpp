#include "ordered_proposals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// The same bits, channel by channel, or NaN in both. Which NaN an
// operation returns when both operands are NaN depends on the operand
// order the compiler picks, and nothing downstream reads it: a NaN channel
// falls in the last bin and is written as byte 0.
bool sameChannel(double a, double b) { return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0; }
bool sameBits(const Color3& a, const Color3& b)
{
    return sameChannel(a.r, b.r) && sameChannel(a.g, b.g) && sameChannel(a.b, b.b);
}

// Exemplar frequencies of a small skewed histogram: bin b of channel c
// holds (b + c) % 5 of every 40 values (bins where the running share can
// sit exactly on the exemplar's, and empty ones).
ExemplarFrequencies skewedFrequencies()
{
    ColorHistogram h[3];
    for (int c = 0; c < 3; ++c) {
        for (int b = 0; b < kHistogramBins; ++b) {
            h[c].bins[b] = (b + c) % 5;
            h[c].total += h[c].bins[b];
        }
    }
    const ColorHistogram* p[3] = {&h[0], &h[1], &h[2]};
    return exemplarFrequencies(p);
}

// How the proposals of a sequence of elements are drawn.
struct SequenceCase {
    std::string name;
    int32_t proposals;    // per element, at most kMaxGatheredProposals
    int32_t palette;      // distinct colours to draw from: few give shared bin triples
    bool adversarial;     // mixes in NaN, infinities, bin edges, values outside [0, 1], odd weights
    uint32_t stampStart;  // the scratch's stamp before the first element (near the wrap or not)
};

Color3 drawColor(std::mt19937& rng, const SequenceCase& c, const std::vector<Color3>& palette)
{
    if (c.adversarial) {
        const double odd[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(), 1.0, 0.0, -0.0, 15.0 / 16, 1.5, -0.25,
                              std::nextafter(1.0, 0.0), 1.0 / 16};
        std::uniform_int_distribution<int> pick(0, 40);
        const int k = pick(rng);
        if (k < static_cast<int>(std::size(odd)))
            return Color3{odd[k], palette[k % palette.size()].g, odd[(k * 7) % std::size(odd)]};
    }
    std::uniform_int_distribution<size_t> pick(0, palette.size() - 1);
    return palette[pick(rng)];
}

double drawWeight(std::mt19937& rng, const SequenceCase& c)
{
    std::uniform_real_distribution<double> distance(0.05, 5.0);
    if (c.adversarial) {
        std::uniform_int_distribution<int> pick(0, 30);
        switch (pick(rng)) {
        case 0: return 0.0;
        case 1: return std::numeric_limits<double>::infinity();
        case 2: return baseWeight(kDistanceFloor);
        case 3: return std::numeric_limits<double>::denorm_min();
        default: break;
        }
    }
    return baseWeight(distance(rng));
}

} // namespace

// The ordered pass as it runs: the first element weighed with the table of
// its turn, every later one with the excess worked out ahead while the
// element before it was weighed; against the plain scalar form from the
// counts at each turn, bit for bit, over sequences long enough for the
// running shares to cross the exemplar's.
TEST(WeighGathered, FastFormsGiveThePlainBitsAlongASequence)
{
    const SequenceCase cases[] = {
        {"one proposal", 1, 50, false, 0},
        {"three, below a vector block", 3, 50, false, 0},
        {"four, one block", 4, 50, false, 0},
        {"five, a block and one", 5, 50, false, 0},
        {"a window, few colours", kWindowSize, 4, false, 0},
        {"a window, many colours", kWindowSize, 400, false, 0},
        {"three windows, few colours", kMaxGatheredProposals, 6, false, 0},
        {"three windows, many colours", kMaxGatheredProposals, 2000, false, 0},
        {"adversarial window", kWindowSize, 30, true, 0},
        {"adversarial three windows", kMaxGatheredProposals, 300, true, 0},
        {"scratch stamps wrapping", kWindowSize, 8, false, std::numeric_limits<uint32_t>::max() - 5},
    };
    const ExemplarFrequencies exemplar = skewedFrequencies();
    constexpr int32_t kElements = 300;
    for (const SequenceCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(17);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        std::vector<Color3> palette(static_cast<size_t>(c.palette));
        for (Color3& p : palette)
            p = Color3{unit(rng), unit(rng), unit(rng)};
        // Every tenth element proposes nothing, the others up to the most;
        // each proposal's colour is a colour of its own in the palette.
        ProposalPalette proposalPalette;
        std::vector<std::vector<std::pair<double, int32_t>>> drawn(kElements);
        std::uniform_int_distribution<int32_t> count(0, c.proposals);
        for (int32_t e = 0; e < kElements; ++e) {
            const int32_t n = e % 10 == 3 ? 0 : (e % 2 ? c.proposals : count(rng));
            for (int32_t k = 0; k < n; ++k) {
                const double w = drawWeight(rng, c);
                appendPaletteColor(proposalPalette, drawColor(rng, c, palette));
                drawn[e].emplace_back(w, static_cast<int32_t>(proposalPalette.colors.size() - 1));
            }
        }
        // The colours named in the palette (as the solid step gathers) and
        // carried (as the plane step does).
        for (bool named : {true, false}) {
            SCOPED_TRACE(named ? "named colours" : "carried colours");
            GatheredStore store(kElements, c.proposals);
            TripleIndex index;
            index.current = c.stampStart;
            for (int32_t e = 0; e < kElements; ++e) {
                GatheredElement& element = store.elements[e];
                startGathered(element, index, named ? &proposalPalette : nullptr, Color3{0.25, 0.5, 0.75});
                for (const auto& [w, color] : drawn[e]) {
                    if (named) {
                        addGathered(element, index, proposalPalette, w, color);
                    } else {
                        const PaletteColor& p = proposalPalette.colors[color];
                        addGathered(element, index, w, Color3{p.r, p.g, p.b});
                    }
                }
            }
            for (double penaltyFactor : {100.0, 1000.0}) {
                RunningCounts plainCounts;
                PassCounts pass;
                int32_t mismatches = 0;
                for (int32_t e = 0; e < kElements; ++e) {
                    const GatheredElement& element = store.elements[e];
                    const Color3 plain = weighGatheredPlain(element, plainCounts, exemplar, penaltyFactor);
                    ExcessAhead& following = pass.ahead[1 - pass.next];
                    Color3 fast;
                    if (e == 0) {
                        BinExcess excess;
                        computeBinExcess(pass.now, exemplar, excess);
                        excessAhead(pass.now, exemplar, following);
                        fast = weighGathered(element, excess, penaltyFactor);
                    } else {
                        fast = weighGathered(element, pass.ahead[pass.next], pass.last, penaltyFactor, pass.now,
                                             exemplar, following);
                    }
                    if (!sameBits(fast, plain) && ++mismatches <= 3)
                        ADD_FAILURE() << "element " << e << " (" << element.count << " proposals, K " << penaltyFactor
                                      << "): " << fast.r << " " << fast.g << " " << fast.b << " against " << plain.r
                                      << " " << plain.g << " " << plain.b;
                    addColor(plainCounts, plain);
                    pass.last = proposalBins(fast);
                    addBins(pass.now, pass.last);
                    pass.next = 1 - pass.next;
                }
                EXPECT_EQ(mismatches, 0);
                EXPECT_TRUE(sameCounts(pass.now, plainCounts));
            }
        }
    }
}

// The excess table after one more element, from the two values per bin
// worked out before its colour was known, equals the table of the counts
// with it added: empty counts, counts whose shares sit exactly on the
// exemplar's, and counts far above and below it, for colours in the first,
// a middle and the last bin.
TEST(ExcessAhead, ExcessAfterEqualsTheTableOfTheCountsWithTheElementAdded)
{
    const ExemplarFrequencies exemplar = skewedFrequencies();
    auto countsOf = [](auto fill) {
        RunningCounts r;
        for (int c = 0; c < 3; ++c) {
            for (int b = 0; b < kHistogramBins; ++b) {
                r.channel[c].bins[b] = fill(c, b);
                r.channel[c].total += r.channel[c].bins[b];
            }
        }
        return r;
    };
    const struct {
        std::string name;
        RunningCounts counts;
    } cases[] = {
        {"empty", RunningCounts{}},
        {"on the exemplar's shares", countsOf([](int c, int b) { return (b + c) % 5; })},
        {"all in one bin", countsOf([](int c, int b) { return b == 3 + c ? 1000 : 0; })},
        {"spread", countsOf([](int c, int b) { return 7 * b + 3 * c + 1; })},
    };
    const ProposalBins added[] = {{{0, 0, 0}}, {{3, 4, 5}}, {{15, 7, 0}}, {{15, 15, 15}}};
    for (const auto& c : cases) {
        ExcessAhead ahead;
        excessAhead(c.counts, exemplar, ahead);
        for (const ProposalBins& bins : added) {
            SCOPED_TRACE(c.name + ", bins " + std::to_string(bins.bin[0]) + " " + std::to_string(bins.bin[1]) +
                         " " + std::to_string(bins.bin[2]));
            RunningCounts after = c.counts;
            addBins(after, bins);
            BinExcess expected, got;
            computeBinExcess(after, exemplar, expected);
            excessAfter(ahead, bins, got);
            EXPECT_EQ(std::memcmp(&expected, &got, sizeof(BinExcess)), 0);
        }
    }
}

// Gathering keeps the proposals in order and gives proposals in the same
// bins one shared triple: the triples are distinct, each proposal's triple
// is its colour's bins, and bins holds exactly the triples' bins.
TEST(AddGathered, ProposalsInTheSameBinsShareOneTriple)
{
    const Color3 colors[] = {{0.01, 0.5, 0.99}, {0.02, 0.51, 0.98}, {0.99, 0.5, 0.01},
                             {0.01, 0.5, 0.99}, {1.0, 1.0, 1.0},    {0.97, 0.96, 2.0}};
    ProposalPalette palette;
    for (const Color3& c : colors)
        appendPaletteColor(palette, c);
    GatheredStore store(1, static_cast<int32_t>(std::size(colors)));
    TripleIndex index;
    GatheredElement& element = store.elements[0];
    startGathered(element, index, &palette, Color3{});
    for (size_t k = 0; k < std::size(colors); ++k)
        addGathered(element, index, palette, static_cast<double>(k), static_cast<int32_t>(k));
    ASSERT_EQ(element.count, static_cast<int32_t>(std::size(colors)));
    // (0, 8, 15) twice over, then (15, 8, 0), then (15, 15, 15) three times.
    EXPECT_EQ(element.tripleCount, 3);
    uint64_t bins = 0;
    for (int32_t k = 0; k < element.count; ++k) {
        const ProposalBins b = proposalBins(colors[k]);
        const unsigned code = element.triples[element.tripleOf[k]];
        EXPECT_EQ(code, static_cast<unsigned>(b.bin[0] | b.bin[1] << 4 | b.bin[2] << 8)) << "proposal " << k;
        EXPECT_EQ(element.baseWeights[k], static_cast<double>(k));
        EXPECT_EQ(element.colors[k], k);
        EXPECT_EQ(element.palette[element.colors[k]].g, colors[k].g);
        bins |= binBits(b);
    }
    EXPECT_EQ(element.bins, bins);
    for (int32_t t = 1; t < element.tripleCount; ++t)
        EXPECT_NE(element.triples[t], element.triples[t - 1]);
}

namespace {

// Colour c of the 40 that proposalsOf draws from.
constexpr int kDrawnColors = 40;
Color3 drawnColor(int c) { return Color3{c / 40.0, (c * 7 % 40) / 40.0, (c * 13 % 40) / 40.0}; }

// Element i's proposals, the same wherever and whenever they are made: up
// to a window of them, each a base weight and one of the drawn colours, so
// that bins repeat and the running shares cross the exemplar's.
template <typename Add>
void proposalsOf(int64_t i, Add add)
{
    std::mt19937 rng(static_cast<uint32_t>(i) * 2654435761u + 1);
    std::uniform_int_distribution<int> count(0, kWindowSize), pick(0, kDrawnColors - 1);
    std::uniform_real_distribution<double> distance(0.1, 3.0);
    const int n = count(rng);
    for (int k = 0; k < n; ++k) {
        const int c = pick(rng);
        add(baseWeight(distance(rng)), c);
    }
}

// How the gathering threads of a test pass fall behind.
struct GatheringCase {
    std::string name;
    // Called before element i is gathered; returns whether it held the
    // thread up.
    bool (*delay)(int64_t i);
};

void busyFor(std::chrono::microseconds d)
{
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
    }
}

} // namespace

// The ordered pass with gathering threads that fall behind: a third of the
// blocks taken and then left for a millisecond before their first element
// (the pass finds them started but standing still, gives up waiting and
// weighs them in place until they are written); every element slow but
// steady (the pass catches up with blocks being written and follows them
// element by element); and a stop of a millisecond in the middle of every
// third block (the pass switches from gathered elements to weighing in place
// and back within a block). Every colour equals the one-thread sequence of
// the plain form, at two team sizes, from empty and from earlier start
// counts.
TEST(RunOrderedPass, GivesTheSequentialColoursWhetherElementsAreGatheredOrWeighedInPlace)
{
    const GatheringCase gatherings[] = {
        {"late blocks",
         [](int64_t i) {
             if ((i / kGatherBlock) % 3 != 1 || i % kGatherBlock != 0)
                 return false;
             std::this_thread::sleep_for(std::chrono::milliseconds(1));
             return true;
         }},
        {"slow steady elements",
         [](int64_t) {
             busyFor(std::chrono::microseconds(3));
             return true;
         }},
        {"stops inside blocks",
         [](int64_t i) {
             if ((i / kGatherBlock) % 3 != 2 || i % kGatherBlock != kGatherBlock / 2)
                 return false;
             std::this_thread::sleep_for(std::chrono::milliseconds(1));
             return true;
         }},
    };
    const ExemplarFrequencies exemplar = skewedFrequencies();
    constexpr double kFactor = 100.0;
    constexpr int64_t kElements = 3000;
    auto inPlace = [](int64_t i, const BinExcess& excess) {
        ProposalSums sums;
        proposalsOf(i, [&](double w0, int c) {
            addProposal(sums, penalizedWeight(w0, drawnColor(c), excess, kFactor), drawnColor(c));
        });
        return meanOrKept(sums, Color3{0.5, 0.5, 0.5});
    };
    ProposalPalette palette;
    for (int c = 0; c < kDrawnColors; ++c)
        appendPaletteColor(palette, drawnColor(c));
    RunningCounts earlier;
    for (int k = 0; k < 500; ++k)
        addColor(earlier, Color3{(k % 16) / 16.0, (k % 5) / 5.0, 0.9});
    for (const RunningCounts& start : {RunningCounts{}, earlier}) {
        std::vector<Color3> expected(kElements);
        RunningCounts now = start;
        for (int64_t i = 0; i < kElements; ++i) {
            BinExcess excess;
            computeBinExcess(now, exemplar, excess);
            expected[i] = inPlace(i, excess);
            addColor(now, expected[i]);
        }
        for (const GatheringCase& gathering : gatherings) {
            for (int team : {4, 7}) {
                SCOPED_TRACE(gathering.name + ", " + std::to_string(team) + " threads, start total " +
                             std::to_string(start.channel[0].total));
                // Whether a gathering thread meets a delay depends on the
                // timing (on a loaded machine the pass may weigh those
                // elements in place first): the colours are checked on
                // every run, and a few runs are allowed for a delay to be met.
                std::atomic<int> delayed{0};
                for (int attempt = 0; attempt < 5 && delayed.load() == 0; ++attempt) {
                    std::vector<Color3> got(kElements);
                    GatherRing ring(kWindowSize, team);
                    RunningCounts added;
#pragma omp parallel num_threads(team)
                    runOrderedPass(
                        ring, ElementRange{0, kElements}, start, exemplar, kFactor, nullptr, added,
                        [&](int64_t i, GatheredElement& element, TripleIndex& index) {
                            if (gathering.delay(i))
                                delayed.fetch_add(1);
                            // Teams of 4 carry their colours, teams of 7 name them.
                            const bool named = team == 7;
                            startGathered(element, index, named ? &palette : nullptr, Color3{0.5, 0.5, 0.5});
                            proposalsOf(i, [&](double w0, int c) {
                                if (named)
                                    addGathered(element, index, palette, w0, c);
                                else
                                    addGathered(element, index, w0, drawnColor(c));
                            });
                        },
                        inPlace, [&](int64_t i, const Color3& c) { got[i] = c; });
                    int32_t mismatches = 0;
                    for (int64_t i = 0; i < kElements; ++i)
                        if (!sameBits(got[i], expected[i]) && ++mismatches <= 3)
                            ADD_FAILURE() << "element " << i;
                    EXPECT_EQ(mismatches, 0);
                    EXPECT_TRUE(sameCounts(addCounts(start, added), now));
                }
                EXPECT_GT(delayed.load(), 0);
            }
        }
    }
}
