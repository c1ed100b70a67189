// One synthesis with a chosen subset of the sharp mode's changes, for the
// ablation in bench/ablation.sh. The programs always run all of them or
// none; this runs the same drivers in-process with any subset.
//
//   quality_ablation plane EXEMPLAR.png WIDTH HEIGHT OUT.png SEED I0 I1 I2 PARTS
//   quality_ablation solid X.png Y.png Z.png SIDE OUT.vol SEED I0 I1 I2 PARTS [TRIPLES]
//
// With TRIPLES, a sharp solid also writes every voxel's triple there, in
// the volume's order (x fastest): per voxel three little-endian int32, the
// texel index (row * width + column) of its window centre in the finest
// exemplar of x, y and z. bench/colour_rules.py reads it.
//
// PARTS is "standard", or "sharp" followed by the letters of the sharp
// changes to run. Planes: c (matches carried across levels), a (the copy
// of agreed exemplar colours), l (levels below the pyramid), r (repeated
// coarse passes); "sharpcalr" is sheetweave's --sharp, "sharp" alone only
// the thread-independent histogram steering. Solids: t (the table's
// triples as candidates), f (farther neighbours), s (exact seeds), u (the
// cost of entries held often), h (the cost of over-full colour bins), e (the
// cost of an entry repeated along its slice's normal), p (entries that
// continue the in-slice neighbours'), b (the finest level's borders between
// its parents' copies moved); "sharptsuhepb" is solidweave's
// --sharp, "sharp" alone the choice among whole shifted triples and random
// draws. Step progress goes to standard
// output as in the programs.
#include "sheetweave.h"
#include "solidweave.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

// PARTS: "standard", or "sharp" followed by letters, each switching on the
// member of Parts it names (the others off); false for anything else.
template <typename Parts, size_t N>
static bool parseParts(const char* text, const std::pair<char, bool Parts::*> (&letters)[N], SynthesisMode& mode,
                       Parts& parts)
{
    if (std::strcmp(text, "standard") == 0) {
        mode = SynthesisMode::standard;
        return true;
    }
    if (std::strncmp(text, "sharp", 5) != 0)
        return false;
    mode = SynthesisMode::sharp;
    for (const auto& letter : letters)
        parts.*letter.second = false;
    for (const char* p = text + 5; *p; ++p) {
        const auto* found =
            std::find_if(std::begin(letters), std::end(letters), [p](const auto& letter) { return letter.first == *p; });
        if (found == std::end(letters))
            return false;
        parts.*found->second = true;
    }
    return true;
}

static constexpr std::pair<char, bool SharpParts::*> kPlaneLetters[] = {
    {'c', &SharpParts::carryMatches},
    {'a', &SharpParts::copyAgreed},
    {'l', &SharpParts::coarserLevels},
    {'r', &SharpParts::repeatCoarse},
};

static constexpr std::pair<char, bool SolidSharpParts::*> kSolidLetters[] = {
    {'t', &SolidSharpParts::tableTriples}, {'f', &SolidSharpParts::farReach},
    {'s', &SolidSharpParts::exactSeeds},   {'u', &SolidSharpParts::spreadUse},
    {'h', &SolidSharpParts::steerColors},  {'e', &SolidSharpParts::avoidExtrusion},
    {'p', &SolidSharpParts::sliceEntries}, {'b', &SolidSharpParts::shiftBorders},
};

// The finest level's triples of a sharp solid as texel indices, in the
// layout the header describes; false if the file cannot be written.
static bool writeTriples(const char* path, const VolumeGrid& volume, const PlaneGrid<Color3> (&exemplars)[3])
{
    std::vector<uint8_t> bytes;
    bytes.reserve(12 * volume.voxels.size());
    for (const SynthVoxel& v : volume.voxels)
        for (int a = 0; a < 3; ++a) {
            const int32_t width = exemplars[a].width, m = v.match[a].index;
            const uint32_t texel = static_cast<uint32_t>(entryRow(m, width) * width + entryColumn(m, width));
            for (int k = 0; k < 4; ++k)
                bytes.push_back(static_cast<uint8_t>(texel >> (8 * k)));
        }
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(file);
}

static int usage()
{
    std::cerr << "usage: quality_ablation plane EXEMPLAR.png WIDTH HEIGHT OUT.png SEED I0 I1 I2 PARTS\n"
                 "       quality_ablation solid X.png Y.png Z.png SIDE OUT.vol SEED I0 I1 I2 PARTS [TRIPLES]\n";
    return 1;
}

int main(int argc, char** argv)
{
    if (argc == 11 && std::strcmp(argv[1], "plane") == 0) {
        PlaneGrid<SynthTexel> exemplar;
        SynthesisMode mode;
        SharpParts parts;
        if (loadExemplar(argv[2], exemplar) != 0 || !parseParts(argv[10], kPlaneLetters, mode, parts))
            return usage();
        const int32_t iterations[3] = {std::atoi(argv[7]), std::atoi(argv[8]), std::atoi(argv[9])};
        const PlaneGrid<SynthTexel> out =
            synthesizePlane(exemplar, std::atoi(argv[3]), std::atoi(argv[4]),
                            static_cast<uint32_t>(std::strtoul(argv[6], nullptr, 10)), iterations,
                            kDefaultSearchMethod, mode, parts);
        return writePlanePng(out, argv[5]) ? 0 : 1;
    }
    if ((argc == 12 || argc == 13) && std::strcmp(argv[1], "solid") == 0) {
        PlaneGrid<Color3> exemplars[3];
        SynthesisMode mode;
        SolidSharpParts parts;
        for (int a = 0; a < 3; ++a)
            if (loadExemplar(argv[2 + a], exemplars[a]) != 0)
                return usage();
        if (!parseParts(argv[11], kSolidLetters, mode, parts) || (argc == 13 && mode != SynthesisMode::sharp))
            return usage();
        const int32_t iterations[3] = {std::atoi(argv[8]), std::atoi(argv[9]), std::atoi(argv[10])};
        const VolumeGrid out = synthesizeSolid(exemplars, std::atoi(argv[5]),
                                               static_cast<uint32_t>(std::strtoul(argv[7], nullptr, 10)),
                                               iterations, kDefaultSearchMethod, mode, parts);
        if (!writeVolumeFile(argv[6], out))
            return 1;
        return argc == 13 && !writeTriples(argv[12], out, exemplars) ? 1 : 0;
    }
    return usage();
}
