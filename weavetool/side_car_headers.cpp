// Side-car headers: an NRRD detached header and a MetaImage header that
// point at the volume file in place (skipping its 4096-byte header), so
// standard tools open the voxels without a copy. Both formats take the
// first axis fastest, which is the payload's channel, x, y, z order.
#include "weavetool.h"

#include "atomic_file.h"
#include "output_path.h"

#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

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
    const ReplaceOutcome written = replaceFileReporting(path.c_str(), &span, 1);
    if (!written.ok)
        return failure(path + ": cannot write the header: " + written.reason);
    return success();
}

// What a header path held before, so that a pair of headers is written
// whole or not at all.
struct PreviousHeader {
    bool existed = false;
    std::string text;
};

static PreviousHeader readPrevious(const std::string& path)
{
    PreviousHeader previous;
    std::ifstream in(path, std::ios::binary);
    if (in) {
        previous.existed = true;
        previous.text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return previous;
}

static void restore(const std::string& path, const PreviousHeader& previous)
{
    if (!previous.existed) {
        ::unlink(path.c_str());
        return;
    }
    const ByteSpan span{previous.text.data(), previous.text.size()};
    replaceFile(path.c_str(), &span, 1);
}

// A header path that can never be written, or that is the volume itself
// (through a link), is refused before either header is written.
static Outcome checkHeaderPath(const std::string& header, const char* volumePath)
{
    const std::string problem = outputPathProblem(header.c_str());
    if (!problem.empty())
        return failure(header + ": cannot write the header: " + problem);
    if (sameFile(header.c_str(), volumePath))
        return failure(header + ": refused: it is the volume " + volumePath + " itself");
    return success();
}

// Why the headers cannot name the volume's file as their data file, or
// nullptr when they can. Both formats give some data file names a meaning
// of their own; such a name would not point at the volume.
static const char* unusableDataFileName(const std::string& name)
{
    // NRRD reads a name with spaces as a list of files, and a line break
    // would end either header's line early.
    if (name.find_first_of(" \t\r\n") != std::string::npos)
        return "the file name has white space, which the headers cannot refer to";
    // NRRD and MetaImage read a name beginning with LIST as "the names of
    // the data files follow".
    if (name.rfind("LIST", 0) == 0)
        return "the file name begins with LIST, which the headers read as a list of files";
    // Both read a name with a % as a printf pattern of numbered files.
    if (name.find('%') != std::string::npos)
        return "the file name has a %, which the headers read as a pattern of file names";
    // MetaImage reads LOCAL (also Local, local) as "the data follow this header".
    if (name == "LOCAL" || name == "Local" || name == "local")
        return "the file name is LOCAL, which MetaImage reads as data inside the header";
    // NRRD reads - as standard input.
    if (name == "-")
        return "the file name is -, which NRRD reads as standard input";
    return nullptr;
}

Outcome writeSideCarHeaders(const char* volumePath, int32_t side)
{
    const std::string path = volumePath;
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (const char* reason = unusableDataFileName(name))
        return failure(path + ": " + reason);
    const std::string nrrd = path + ".nhdr", meta = path + ".mhd";
    for (const std::string* header : {&nrrd, &meta})
        if (const Outcome refused = checkHeaderPath(*header, volumePath); !refused.ok)
            return refused;
    const PreviousHeader previous = readPrevious(nrrd);
    Outcome outcome = writeText(nrrd, nrrdHeaderText(side, name));
    if (!outcome.ok)
        return outcome;
    outcome = writeText(meta, metaImageHeaderText(side, name));
    if (!outcome.ok)
        restore(nrrd, previous); // no half result: the first header goes back as it was
    return outcome;
}
