// The browser viewer: reads a checked volume, writes one HTML page that
// carries its voxels in base 64 inside the page template (viewer.html,
// compiled into the program), so the page needs no other file.
#include "weavetool.h"

#include "atomic_file.h"
#include "viewer_template.h"

#include <cstdio>
#include <new>

// Turns a volume into one page held wholly in memory and then replaces the output file with it.
// runHtml loads the volume, reduces it if a limit asks for that, and calls viewerPage, which
// escapes the name, encodes the voxels and hands both to fillTemplate. Escaping has to come before
// filling, because fillTemplate inserts values as they are. Failures to load, to find memory for
// the page or to write come back as an Outcome, and the line on standard output is printed only
// after the file is written.
std::string base64(const uint8_t* bytes, size_t size)
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    text.reserve((size + 2) / 3 * 4);
    for (size_t i = 0; i < size; i += 3) {
        const size_t left = size - i;
        // Bytes missing from the last group count as zero. A lone 'f' (0x66) gives the group
        // 0x660000, so the digits are 25 and 32, "Zg", followed by two '='.
        const uint32_t group = static_cast<uint32_t>(bytes[i]) << 16 | (left > 1 ? bytes[i + 1] << 8 : 0) |
                               (left > 2 ? bytes[i + 2] : 0);
        text.push_back(digits[group >> 18]);
        text.push_back(digits[(group >> 12) & 63]);
        text.push_back(left > 1 ? digits[(group >> 6) & 63] : '=');
        text.push_back(left > 2 ? digits[group & 63] : '=');
    }
    return text;
}

std::string escapeHtml(const std::string& text)
{
    std::string escaped;
    // One pass over the source, so the '&' of a reference already written is not seen again.
    for (char c : text) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"': escaped += "&quot;"; break;
        case '\'': escaped += "&#39;"; break;
        default: escaped.push_back(c);
        }
    }
    return escaped;
}

std::string fillTemplate(const std::string& page, const std::string& name, int32_t side, int32_t sourceSide,
                         const std::string& voxels)
{
    const std::string sideText = std::to_string(side), sourceSideText = std::to_string(sourceSide);
    std::string filled;
    filled.reserve(page.size() + voxels.size());
    size_t at = 0;
    while (true) {
        const size_t field = page.find('@', at);
        const size_t end = field == std::string::npos ? field : page.find('@', field + 1);
        if (end == std::string::npos)
            break;
        const std::string key = page.substr(field + 1, end - field - 1);
        const std::string* value = nullptr;
        if (key == "NAME")
            value = &name;
        else if (key == "SIDE")
            value = &sideText;
        else if (key == "SOURCESIDE")
            value = &sourceSideText;
        else if (key == "VOXELS")
            value = &voxels;
        if (!value) { // an '@' of the page's own text: keep it, look on from the next
            filled.append(page, at, end - at);
            at = end;
            continue;
        }
        // Values go straight to the result and are not searched, so an '@' in a file name cannot
        // start a field.
        filled.append(page, at, field - at).append(*value);
        at = end + 1;
    }
    filled.append(page, at, std::string::npos);
    return filled;
}

std::string viewerPage(const Volume& volume, const std::string& name, int32_t sourceSide)
{
    const std::string page(reinterpret_cast<const char*>(kViewerTemplate), sizeof kViewerTemplate - 1);
    return fillTemplate(page, escapeHtml(name), volume.side, sourceSide,
                        base64(volume.rgb.data(), volume.rgb.size()));
}

Outcome runHtml(const char* path, const char* out, int32_t maxSide)
{
    Volume volume;
    Outcome outcome = loadVolume(path, volume);
    if (!outcome.ok)
        return outcome;
    // Kept now because volume may be replaced by its reduced copy below.
    const int32_t sourceSide = volume.side;
    // A maxSide of 0 means that no limit was given.
    const int32_t factor = maxSide > 0 ? reductionFactor(sourceSide, maxSide) : 1;
    std::string page;
    // The reduced copy, the digits (4 for every 3 voxel bytes) and the filled page are all
    // allocated in here.
    try {
        if (factor > 1)
            volume = reduceVolume(volume, factor);
        page = viewerPage(volume, path, sourceSide);
    } catch (const std::bad_alloc&) {
        return failure(std::string(out) + ": out of memory for the page");
    }
    // The span only points into page, which must stay alive and unchanged until the write returns.
    const ByteSpan span{page.data(), page.size()};
    const ReplaceOutcome written = replaceFileReporting(out, &span, 1);
    if (!written.ok)
        return failure(std::string(out) + ": cannot write the file: " + written.reason);
    std::string note;
    if (factor > 1) {
        const std::string f = std::to_string(factor);
        note = ", reduced from side " + std::to_string(sourceSide) + " by " + f + " x " + f + " x " + f + " box filter";
    }
    std::printf("wrote %s (side %d%s)\n", out, volume.side, note.c_str());
    return success();
}
