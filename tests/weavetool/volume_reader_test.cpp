/*
 * Checks that a volume file is either read voxel for voxel or refused with the right fault,
 * leaving the Volume empty. Several tests take the bytes of a valid file from volumeFileBytes,
 * change their length or one header field, and write them to a scratch folder. readVolume reports
 * a VolumeCheck with a fault and a detail, while loadVolume gives an Outcome whose message starts
 * with the path. The rest try a folder, a FIFO and a file whose reading fails, or call
 * checkVolumeHeader directly on bytes in memory.
 */
#include "tool_fixture.h"

#include "weavetool.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

// At side 5 the red channel alone takes each value from 0 to 124 once, so a voxel read from the
// wrong place cannot match by chance.
TEST(VolumeReader, ReadsEveryVoxelInPayloadOrder)
{
    const std::string dir = scratchDir();
    writeBytes(dir + "/v.vol", volumeFileBytes(5));
    Volume volume;
    const VolumeCheck check = readVolume((dir + "/v.vol").c_str(), volume);
    ASSERT_EQ(check.fault, VolumeFault::none) << check.detail;
    // Stops here on a wrong side, before voxelByte is asked for voxels the volume may not hold.
    ASSERT_EQ(volume.side, 5);
    for (int32_t z = 0; z < 5; ++z)
        for (int32_t y = 0; y < 5; ++y)
            for (int32_t x = 0; x < 5; ++x) {
                const Rgb expected = lopsidedColor(x, y, z);
                const Rgb got{voxelByte(volume, x, y, z, 0), voxelByte(volume, x, y, z, 1),
                              voxelByte(volume, x, y, z, 2)};
                EXPECT_EQ(got, expected) << x << ", " << y << ", " << z;
            }
}

// Cuts a file of 4120 bytes to each length from 0 to 4119. Up to 4095 the header is incomplete;
// from 4096 on it is whole and valid, and the fault moves to the payload.
TEST(VolumeReader, RefusesEveryTruncatedLength)
{
    const std::string dir = scratchDir();
    const std::vector<uint8_t> bytes = volumeFileBytes(2);
    const std::string path = dir + "/cut.vol";
    for (size_t length = 0; length < bytes.size(); ++length) {
        writeBytes(path, bytes, length);
        // A new Volume for each length, so the check below sees what this one read left in it.
        Volume volume;
        const VolumeCheck check = readVolume(path.c_str(), volume);
        const VolumeFault expected = length < 4096 ? VolumeFault::truncatedHeader : VolumeFault::truncatedPayload;
        ASSERT_EQ(check.fault, expected) << "length " << length << ": " << check.detail;
        ASSERT_TRUE(volume.rgb.empty() && volume.side == 0) << "length " << length;
    }
}

// One change to an otherwise valid file. The bytes replace as many as they number, and they must
// fit inside the file, since the copy neither checks the range nor lengthens the buffer.
struct Corruption {
    const char* what;
    size_t offset;
    std::vector<uint8_t> bytes; // written over the header at offset
    VolumeFault fault;
    const char* words;          // expected in the message
};

static std::vector<uint8_t> int32Bytes(int32_t v)
{
    std::vector<uint8_t> b(4);
    putInt32(b, 0, v);
    return b;
}

TEST(VolumeReader, RefusesEachCorruptedHeaderField)
{
    // The side cases follow from the size 4096 + 3 n^3 against a file of 4120 bytes. Side 3 needs
    // 4177 and is truncated; side 1 needs 4099 and leaves bytes over. Side 2^20 needs about 3 *
    // 2^60, which still fits 64 bits and is merely too long, while 2^21 cubed is 2^63 and three
    // times that overflows. The 256 name bytes fill offsets 8 to 263 and end just before the
    // marker byte.
    const std::vector<Corruption> cases = {
        {"magic", 0, {'V', 'O', 'L', 'V'}, VolumeFault::magic, "magic"},
        {"magic case", 0, {'v'}, VolumeFault::magic, "magic"},
        {"version 3", 4, int32Bytes(3), VolumeFault::version, "version: 3"},
        {"version big-endian", 4, {0, 0, 0, 4}, VolumeFault::version, "version"},
        {"name without terminator", 8, std::vector<uint8_t>(256, 'a'), VolumeFault::nameField, "name field"},
        {"marker byte", 264, {0}, VolumeFault::markerByte, "offset 264"},
        {"side zero", 268, int32Bytes(0), VolumeFault::side, "side: 0"},
        {"side negative", 268, int32Bytes(-2), VolumeFault::side, "not positive"},
        {"side overflows 64 bits", 268, int32Bytes(INT32_MAX), VolumeFault::side, "overflow"},
        {"side 2^21 overflows", 268, int32Bytes(1 << 21), VolumeFault::side, "overflow"},
        {"side larger than the file", 268, int32Bytes(3), VolumeFault::truncatedPayload, "truncated payload"},
        {"side far larger than the file", 268, int32Bytes(1 << 20), VolumeFault::truncatedPayload, "needs"},
        {"side smaller than the file", 268, int32Bytes(1), VolumeFault::sizeMismatch, "file length"},
        {"channels 4", 272, int32Bytes(4), VolumeFault::channels, "channel count: 4"},
        {"channels 1", 272, int32Bytes(1), VolumeFault::channels, "channel count"},
        {"bytes per channel 2", 276, int32Bytes(2), VolumeFault::bytesPerChannel, "byte size: 2"},
        {"bytes per channel 0", 276, int32Bytes(0), VolumeFault::bytesPerChannel, "byte size"},
    };
    const std::string dir = scratchDir();
    const std::string path = dir + "/bad.vol";
    for (const Corruption& c : cases) {
        std::vector<uint8_t> bytes = volumeFileBytes(2);
        std::copy(c.bytes.begin(), c.bytes.end(), bytes.begin() + static_cast<std::ptrdiff_t>(c.offset));
        writeBytes(path, bytes);
        Volume volume;
        // The same file goes through both entry points: loadVolume for the message a user sees,
        // readVolume for the fault. They share one Volume, which must be empty after both.
        const Outcome outcome = loadVolume(path.c_str(), volume);
        const VolumeCheck check = readVolume(path.c_str(), volume);
        EXPECT_EQ(check.fault, c.fault) << c.what << ": " << check.detail;
        EXPECT_FALSE(outcome.ok) << c.what;
        EXPECT_EQ(outcome.message.rfind(path + ": ", 0), 0u) << c.what << ": " << outcome.message;
        EXPECT_NE(outcome.message.find(c.words), std::string::npos) << c.what << ": " << outcome.message;
        EXPECT_TRUE(volume.rgb.empty()) << c.what;
    }
}

TEST(VolumeReader, RefusesTrailingBytesAndNonFiles)
{
    const std::string dir = scratchDir();
    std::vector<uint8_t> bytes = volumeFileBytes(2);
    bytes.push_back(0);
    writeBytes(dir + "/long.vol", bytes);
    Volume volume;
    EXPECT_EQ(readVolume((dir + "/long.vol").c_str(), volume).fault, VolumeFault::sizeMismatch);
    EXPECT_EQ(readVolume((dir + "/absent.vol").c_str(), volume).fault, VolumeFault::cannotOpen);
    // POSIX lets a folder be opened read-only, so refusing it as cannotOpen takes a look at the
    // kind of file.
    EXPECT_EQ(readVolume(dir.c_str(), volume).fault, VolumeFault::cannotOpen);
    EXPECT_TRUE(volume.rgb.empty());
}

TEST(VolumeReader, RefusesAFifoWithoutWaitingForAWriter)
{
    const std::string dir = scratchDir();
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Volume volume;
    // Opening a FIFO for reading waits for a writer. Should the reader wait,
    // the test fails and opens the writing end itself, so that it ends.
    auto reading = std::async(std::launch::async, [&] { return loadVolume(fifo.c_str(), volume); });
    if (reading.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
        // With O_NONBLOCK, opening the writing end fails at once when nobody is reading, so this
        // line cannot hang in turn. If the reader is waiting, the open releases it and the close
        // gives it an end of file.
        ADD_FAILURE() << "the reader waits on " << fifo;
        ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
    }
    // Waits for the reading thread to finish, so the volume it fills by reference can be examined
    // below.
    const Outcome outcome = reading.get();
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.message, fifo + ": cannot open: not a regular file");
    EXPECT_TRUE(volume.rgb.empty());
}

// /proc/self/mem is a regular file of length 0 whose reading fails at
// offset 0, where no memory is mapped: a read error, not a short file.
TEST(VolumeReader, ReportsAFailedReadAsAReadError)
{
    Volume volume;
    const VolumeCheck check = readVolume("/proc/self/mem", volume);
    EXPECT_EQ(check.fault, VolumeFault::readError) << check.detail;
    // The ending comes from strerror, so the test does not depend on how the C library words the
    // error.
    EXPECT_EQ(check.detail, std::string("read error in the header: ") + std::strerror(EIO));
    EXPECT_TRUE(volume.rgb.empty());
}

TEST(VolumeReader, HeaderCheckNeedsTheWholeHeader)
{
    // Side 1 makes 4096 + 3 = 4099 bytes. The second argument counts the bytes at hand and the
    // third is the length of the file, so the cases below vary these numbers while the bytes stay
    // the same.
    const std::vector<uint8_t> bytes = volumeFileBytes(1);
    EXPECT_EQ(checkVolumeHeader(bytes.data(), bytes.size(), bytes.size()).fault, VolumeFault::none);
    EXPECT_EQ(checkVolumeHeader(bytes.data(), bytes.size(), bytes.size()).side, 1);
    EXPECT_EQ(checkVolumeHeader(bytes.data(), 4095, bytes.size()).fault, VolumeFault::truncatedHeader);
    // A long enough file whose header could not be read in full: the message
    // says what was read, not the file's length.
    EXPECT_EQ(checkVolumeHeader(bytes.data(), 4095, bytes.size()).detail,
              "truncated header: read 4095 of 4096 bytes, the file ended early");
    // One more than 4099 is a size mismatch, one less a truncated payload, even though the header
    // is complete in both cases.
    EXPECT_EQ(checkVolumeHeader(bytes.data(), bytes.size(), bytes.size() + 1).fault, VolumeFault::sizeMismatch);
    EXPECT_EQ(checkVolumeHeader(bytes.data(), bytes.size(), bytes.size() - 1).fault, VolumeFault::truncatedPayload);
}
