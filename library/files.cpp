// The library's files: exemplar images in, PNG images and VOLU volumes out
// and back, through the programs' own readers and writers.
#include "run_session.h"

#include "atomic_file.h"
#include "image_file.h"
#include "png_file.h"
#include "weavetool.h"

#include <new>

namespace weave {

Result loadImage(const std::string& path, Image& image)
{
    // width and height stay 0 until the decoder has reported no fault, so a failed load never
    // leaves a usable size behind, not even that of the image held before.
    image = Image{};
    try {
        const ImageLoad load = decodeImage(path.c_str(), image.rgb);
        if (load.fault == ImageFault::outOfMemory)
            return outOfMemory();
        if (load.fault != ImageFault::none)
            return {Status::cannotRead, "failed to load " + path + ": " + describeImageLoad(load)};
        image.width = load.width;
        image.height = load.height;
        return {};
    } catch (const std::bad_alloc&) {
        // The exception can come after the decoder has put bytes into image.rgb, so the image is
        // emptied again before the failure is returned.
        image = Image{};
        return outOfMemory();
    }
}

// The image's bytes are 3 * width * height of them.
static Result checkImage(const Image& image)
{
    // The sides are tested before the product because a negative one would turn into a huge
    // size_t. The casts keep the multiplication out of int32_t. A 2x2 image must hold exactly 12
    // bytes.
    if (image.width < 1 || image.height < 1 ||
        image.rgb.size() != 3 * static_cast<size_t>(image.width) * static_cast<size_t>(image.height))
        return {Status::invalidArgument, "the image must be at least 1x1 with 3 bytes per pixel"};
    return {};
}

Result savePng(const std::string& path, const Image& image)
{
    const Result checked = checkImage(image);
    if (!checked.ok())
        return checked;
    const PngWriteOutcome outcome = writeRgbPngReporting(path.c_str(), image.width, image.height, image.rgb.data());
    // A picture too large for PNG counts as the caller's bad argument. Only cannotReplace leaves
    // the switch and becomes cannotWrite below.
    switch (outcome.status) {
    case PngWrite::ok:
        return {};
    case PngWrite::tooLarge:
        return {Status::invalidArgument, path + ": " + outcome.reason};
    case PngWrite::outOfMemory:
        return {Status::outOfMemory, path + ": " + outcome.reason};
    case PngWrite::cannotReplace:
        break;
    }
    return {Status::cannotWrite, "could not write " + path + ": " + outcome.reason};
}

Result loadVolume(const std::string& path, Volume& volume)
{
    volume = Volume{};
    ::Volume read;
    // The file is read into the global ::Volume, and the caller's volume stays empty unless the
    // check finds no fault.
    const VolumeCheck check = readVolume(path.c_str(), read);
    if (check.fault == VolumeFault::outOfMemory)
        return outOfMemory();
    if (check.fault != VolumeFault::none)
        return {Status::cannotRead, path + ": " + describeVolumeCheck(check)};
    volume.side = read.side;
    volume.rgb = std::move(read.rgb);
    return {};
}

Result saveVolume(const std::string& path, const Volume& volume)
{
    // The side is bounded before it enters the product; side 2 needs 24 bytes.
    if (volume.side < 1 || volume.side > kLargestOutputSide ||
        volume.rgb.size() != 3 * static_cast<size_t>(volume.side) * volume.side * volume.side)
        return {Status::invalidArgument, "the volume must have a side of 1 to " + std::to_string(kLargestOutputSide) +
                                             " and 3 bytes per voxel"};
    try {
        const std::vector<unsigned char> header = volumeFileHeader(path.c_str(), volume.side);
        // The spans only point at the header and the voxels, so the payload is not copied behind
        // the header. Both vectors must outlive the replace call.
        const ByteSpan spans[2] = {{header.data(), header.size()}, {volume.rgb.data(), volume.rgb.size()}};
        const ReplaceOutcome written = replaceFileReporting(path.c_str(), spans, 2);
        if (!written.ok)
            return {Status::cannotWrite, "could not write the volume file " + path + ": " + written.reason};
        return {};
    } catch (const std::bad_alloc&) {
        return outOfMemory();
    }
}

} // namespace weave
