/*
 * Checks that MilBlobStorage finds weight blobs by the offset of their metadata, walks them in
 * file order and refuses damaged files with an exact message. StorageWriter builds a well-formed
 * file in memory; the tests then cut it, overwrite bytes or redirect a record, and failure() turns
 * the resulting exception into text to compare. The storage works on the caller's bytes and its
 * blobs point into them, so the byte vector has to outlive both and must not be resized meanwhile.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engines/whisper/MilBlobStorage.hpp"
#include "engines/whisper/WhisperModelError.hpp"

using namespace lark::engines::whisper;

namespace {

// Writes storage the way coremltools does: the header, then per blob its metadata at the next
// 64-byte boundary and its data right after; no padding after the last blob.
class StorageWriter {
public:
    // An empty storage is the 64-byte header alone, with the version 2 at offset 4. The blob count
    // at offset 0 stays zero until the first add().
    StorageWriter() : bytes_(64, std::byte{0}) { put<std::uint32_t>(4, 2); }

    // Returns the offset of the metadata, the value by which blobAt() looks a blob up; the data
    // starts 64 bytes later. The end of the file is first rounded up to a multiple of 64: after
    // 2000 bytes of data at 128 it ends at 2128, so the next record starts at 2176.
    std::uint64_t add(std::uint32_t type, std::size_t size) {
        bytes_.resize((bytes_.size() + 63) / 64 * 64);
        const std::uint64_t metadata = bytes_.size();
        bytes_.resize(bytes_.size() + 64 + size);
        put<std::uint32_t>(metadata, 0xDEADBEEF);
        put<std::uint32_t>(metadata + 4, type);
        put<std::uint64_t>(metadata + 8, size);
        put<std::uint64_t>(metadata + 16, metadata + 64);
        // The pattern 1, 8, 15, 22 and so on makes neighbouring bytes differ, so a read from a
        // wrong offset shows. The messages expected below depend on it.
        for (std::size_t i = 0; i < size; ++i) bytes_[metadata + 64 + i] = std::byte(i * 7 + 1);
        put<std::uint32_t>(0, ++count_);
        return metadata;
    }
    // Callers name T explicitly because its size decides how many bytes are overwritten. The range
    // has to lie inside the bytes already there, as nothing is extended here.
    template <class T>
    void put(std::uint64_t at, T value) {
        std::memcpy(bytes_.data() + at, &value, sizeof value);
    }
    // Gives mutable access so that tests can damage the file. A later add() may reallocate the
    // vector, so a storage is made only after the last one.
    std::vector<std::byte>& bytes() { return bytes_; }

private:
    std::vector<std::byte> bytes_;
    std::uint32_t count_ = 0;
};

// Construction and lookup are both inside the try, so a case need not know which of them refuses
// the file. An exception of another type passes through and fails the test.
std::string failure(const std::vector<std::byte>& bytes, std::uint64_t offset, BlobDataType type,
                    std::uint64_t size) {
    try {
        MilBlobStorage storage(bytes, "weight.bin");
        storage.blobAt(offset, type, size);
    } catch (const WhisperModelError& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace

// The worked examples of the format: 500 fp32 values at 64 put the next metadata at 2176;
// an [8,1,5,5] fp16 blob at 64 puts a [5,6272] one at 576 and the next at 63360.
TEST(MilBlobStorage, LaysOutAndWalksBlobsAsTheWriterDoes) {
    StorageWriter first;
    EXPECT_EQ(first.add(2, 500 * 4), 64u);
    EXPECT_EQ(first.add(1, 10), 2176u);

    StorageWriter w;
    ASSERT_EQ(w.add(1, 8 * 5 * 5 * 2), 64u);
    // The first blob's 400 bytes end at 528 and are padded up to 576. This one's 62720 bytes run
    // from 640 to 63360, already a multiple of 64, so no padding follows.
    ASSERT_EQ(w.add(1, 5 * 6272 * 2), 576u);
    ASSERT_EQ(w.add(4, 13), 63360u);  // int8, a size that is not a multiple of 64, unpadded last
    EXPECT_EQ(w.bytes().size(), 63360u + 64 + 13);

    MilBlobStorage storage(w.bytes(), "weight.bin");
    EXPECT_EQ(storage.count(), 3u);
    const auto blobs = storage.blobs();
    ASSERT_EQ(blobs.size(), 3u);
    EXPECT_EQ(blobs[1].metadataOffset, 576u);
    EXPECT_EQ(blobs[1].dataOffset, 640u);
    EXPECT_EQ(blobs[2].dataType, BlobDataType::int8);
    EXPECT_EQ(blobs[2].data.size(), 13u);

    const auto blob = storage.blobAt(576, BlobDataType::float16, 5 * 6272 * 2);
    // Equal addresses show that the blob is a view into the file's bytes and not a copy.
    EXPECT_EQ(blob.data.data(), w.bytes().data() + 640);
    EXPECT_EQ(blob.data[0], std::byte{1});
}

TEST(MilBlobStorage, RefusesDamagedStorageWithAPreciseMessage) {
    StorageWriter w;
    w.add(1, 400);           // at 64, data at 128
    w.add(2, 40);            // at 576
    auto& good = w.bytes();  // 576 + 64 + 40 = 680 bytes

    struct Case {
        const char* what;
        std::vector<std::byte> bytes;
        std::uint64_t offset;
        BlobDataType type;
        std::uint64_t size;
        std::string message;
    };
    // Changes a copy, so every case starts from the intact file and has only its own damage.
    auto with = [&](auto change) {
        auto copy = good;
        change(copy);
        return copy;
    };
    // At offset 128 lie the data bytes 1, 8, 15, 22, which read as a little-endian number are
    // 0x160f0801. The single-byte changes hit the lowest byte of a field: 64 of the sentinel, 68
    // of the type, 4 of the version. Cut to 600 bytes, the file ends inside the record that spans
    // 576 to 640; one byte less than 680 leaves that record whole but its data short.
    const std::vector<Case> cases{
        {"the offset of data, not of metadata", good, 128, BlobDataType::float16, 400,
         "weight.bin: no blob metadata at offset 128 (sentinel 0x160f0801 instead of 0xdeadbeef)"},
        {"a corrupt sentinel", with([](auto& b) { b[64] = std::byte{0}; }), 64, BlobDataType::float16,
         400, "weight.bin: no blob metadata at offset 64 (sentinel 0xdeadbe00 instead of 0xdeadbeef)"},
        {"another dtype than declared", good, 576, BlobDataType::float16, 40,
         "weight.bin: blob at offset 576 holds Float32 data, the program declares Float16"},
        {"another size than the shape needs", good, 64, BlobDataType::float16, 402,
         "weight.bin: blob at offset 64 holds 400 bytes, its declared shape needs 402"},
        {"an offset past the end", good, 4096, BlobDataType::float16, 400,
         "weight.bin: no blob metadata at offset 4096 (the file has 680 bytes)"},
        {"metadata cut short", std::vector<std::byte>(good.begin(), good.begin() + 600), 576,
         BlobDataType::float32, 40, "weight.bin: no blob metadata at offset 576 (the file has 600 bytes)"},
        {"data cut short", std::vector<std::byte>(good.begin(), good.end() - 1), 576,
         BlobDataType::float32, 40,
         "weight.bin: blob at offset 576: its 40 bytes of data at offset 640 lie outside the file (679 bytes)"},
        {"an unknown dtype code", with([](auto& b) { b[68] = std::byte{99}; }), 64,
         BlobDataType::float16, 400, "weight.bin: blob at offset 64 has unknown data type 99"},
        {"the old storage version", with([](auto& b) { b[4] = std::byte{1}; }), 64,
         BlobDataType::float16, 400, "weight.bin: storage version 1, expected version 2"},
        {"a file shorter than the header", std::vector<std::byte>(good.begin(), good.begin() + 40), 64,
         BlobDataType::float16, 400, "weight.bin: 40 bytes, shorter than the 64-byte storage header"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure(c.bytes, c.offset, c.type, c.size), c.message) << c.what;
    }
}

// The records lie at 64 and 256 and the file ends at 420, so a third record, due at 448, cannot
// exist. The constructor stands outside the try: the wrong count has to be accepted there and
// found by the walk.
TEST(MilBlobStorage, AWalkStopsAtTheFirstBrokenRecord) {
    StorageWriter w;
    w.add(1, 100);
    w.add(1, 100);
    w.put<std::uint32_t>(0, 3);  // the header claims a third blob
    MilBlobStorage storage(w.bytes(), "weight.bin");
    try {
        storage.blobs();
        // Without this line a walk that returned normally would let the test pass.
        ADD_FAILURE() << "the walk accepted a missing blob";
    } catch (const WhisperModelError& e) {
        EXPECT_EQ(std::string(e.what()), "weight.bin: the header counts 3 blobs, the file ends after 2");
    }
}

// A record may point at data anywhere in the file (a writer other than coremltools' may order
// them differently), but never over the storage header or over the record itself.
TEST(MilBlobStorage, ReadsDataOutOfTheWritersOrderButNeverOverARecord) {
    StorageWriter w;
    w.add(1, 400);  // record at 64, data at 128
    w.add(1, 64);   // record at 576, data at 640
    w.put<std::uint64_t>(576 + 8, 400);
    w.put<std::uint64_t>(576 + 16, 128);  // the second record reads the first one's data
    MilBlobStorage storage(w.bytes(), "weight.bin");
    EXPECT_EQ(storage.blobAt(576, BlobDataType::float16, 400).data.data(), w.bytes().data() + 128);

    // Redirects the second record in a copy and asks for the same size as it writes, so a size
    // mismatch cannot hide the check of the position.
    auto pointing = [&](std::uint64_t dataOffset, std::uint64_t size) {
        auto copy = w.bytes();
        std::memcpy(copy.data() + 576 + 8, &size, 8);
        std::memcpy(copy.data() + 576 + 16, &dataOffset, 8);
        return failure(copy, 576, BlobDataType::float16, size);
    };
    // The second record occupies 576 up to 640. Data at 600 starts inside it, data from 560 to 600
    // runs into it from below, and data at 32 lies in the header.
    EXPECT_EQ(pointing(600, 40), "weight.bin: blob at offset 576: its 40 bytes of data at offset 600 overlap the storage header or its own record");
    EXPECT_EQ(pointing(560, 40), "weight.bin: blob at offset 576: its 40 bytes of data at offset 560 overlap the storage header or its own record");
    EXPECT_EQ(pointing(32, 2), "weight.bin: blob at offset 576: its 2 bytes of data at offset 32 overlap the storage header or its own record");
    EXPECT_EQ(pointing(536, 40), "no error");  // ends right where the record begins
}
