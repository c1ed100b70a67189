// Side-car headers: an NRRD detached header and a MetaImage header that
// point at the volume file in place (skipping its 4096-byte header), so
// standard tools open the voxels without a copy. Both formats take the
// first axis fastest, which is the payload's channel, x, y, z order.
#include "weavetool.h"

#include "atomic_file.h"

#include <string>

std::string nrrdHeaderText(int32_t side, const std::string& dataFile)
{
    const std::string n = std::to_string(side);
    return "NRRD0004\n"
           "# VOLU volume, voxel channels then x, y, z (weavetool headers)\n"
           "type: uchar\n"
           "dimension: 4\n"
           "sizes: 3 " + n + " " + n + " " + n + "\n"
           "kinds: RGB-color domain domain domain\n"
           "encoding: raw\n"
           "byte skip: 4096\n"
           "data file: " + dataFile + "\n";
}

std::string metaImageHeaderText(int32_t side, const std::string& dataFile)
{
    const std::string n = std::to_string(side);
    // Byte order does not matter for one-byte elements; it is stated anyway
    // because some readers look for it. ElementDataFile must come last.
    return "ObjectType = Image\n"
           "NDims = 3\n"
           "BinaryData = True\n"
           "BinaryDataByteOrderMSB = False\n"
           "CompressedData = False\n"
           "DimSize = " + n + " " + n + " " + n + "\n"
           "ElementNumberOfChannels = 3\n"
           "ElementType = MET_UCHAR\n"
           "HeaderSize = 4096\n"
           "ElementDataFile = " + dataFile + "\n";
}

static Outcome writeText(const std::string& path, const std::string& text)
{
    const ByteSpan span{text.data(), text.size()};
    if (!replaceFile(path.c_str(), &span, 1))
        return failure(path + ": cannot write the header");
    return success();
}

Outcome writeSideCarHeaders(const char* volumePath, int32_t side)
{
    const std::string path = volumePath;
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // NRRD reads a data file name with spaces as a list of files, and a line
    // break would end either header's line early.
    if (name.find_first_of(" \t\r\n") != std::string::npos)
        return failure(path + ": the file name has white space, which the headers cannot refer to");
    Outcome outcome = writeText(path + ".nhdr", nrrdHeaderText(side, name));
    if (outcome.ok)
        outcome = writeText(path + ".mhd", metaImageHeaderText(side, name));
    return outcome;
}
