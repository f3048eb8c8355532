#include "engines/compute/MappedFile.hpp"

#include "engines/compute/ComputePool.hpp"
#include "engines/compute/EngineError.hpp"
#include "engines/compute/HugePages.hpp"

#include <sys/mman.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace lark::engines {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;

class MappedFileTest : public ::testing::Test {
protected:
    std::filesystem::path write(const std::vector<std::uint8_t>& bytes) {
        std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                     std::streamsize(bytes.size()));
        return path_;
    }
    void TearDown() override { std::filesystem::remove(path_); }

    std::filesystem::path path_ = std::filesystem::temp_directory_path() /
                                  ("lark-mapped-" + std::to_string(::getpid()) + ".bin");
};

TEST_F(MappedFileTest, ReadsLittleEndianValuesAtUnalignedOffsets) {
    MappedFile file(write({0xff, 0x78, 0x56, 0x34, 0x12, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80}));
    EXPECT_EQ(file.size(), 13u);
    EXPECT_EQ(file.read<std::uint32_t>(1, "word"), 0x12345678u);
    EXPECT_EQ(file.read<std::uint64_t>(5, "length"), 0x8000000000000001ull);
    EXPECT_EQ(file.bytes(12, 1, "last byte")[0], std::byte{0x80});
    EXPECT_TRUE(file.bytes(13, 0, "nothing at the end").empty());
}

// A header that claims more data than the file holds must be refused, naming the file and the
// item, before anything past the end is touched.
TEST_F(MappedFileTest, RefusesReadsPastTheEnd) {
    MappedFile file(write(std::vector<std::uint8_t>(100, 7)));
    const struct {
        std::uint64_t offset, length;
    } cases[] = {{97, 4}, {0, 101}, {101, 0}, {50, ~std::uint64_t(0)}, {~std::uint64_t(0), 2}};
    for (const auto& c : cases) {
        try {
            (void)file.bytes(c.offset, c.length, "tensor blk.0.weight");
            ADD_FAILURE() << "read of " << c.length << " at " << c.offset << " accepted";
        } catch (const EngineError& e) {
            EXPECT_THAT(e.what(), AllOf(HasSubstr(path_.string()), HasSubstr("tensor blk.0.weight"),
                                        HasSubstr("past the end"), HasSubstr("100 bytes")));
        }
    }
    EXPECT_THROW((void)file.read<std::uint32_t>(97, "count"), EngineError);
    EXPECT_NO_THROW((void)file.read<std::uint32_t>(96, "count"));
}

TEST_F(MappedFileTest, EmptyAndMissingFiles) {
    MappedFile empty(write({}));
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_THROW((void)empty.read<std::uint8_t>(0, "header"), EngineError);
    std::filesystem::remove(path_);
    EXPECT_THAT([&] { MappedFile missing(path_); }, ::testing::ThrowsMessage<EngineError>(HasSubstr("cannot open")));
    EXPECT_THROW(MappedFile(std::filesystem::temp_directory_path()), EngineError);
}

TEST_F(MappedFileTest, MovedMappingStaysValid) {
    MappedFile first(write({1, 2, 3, 4}));
    MappedFile second(std::move(first));
    EXPECT_EQ(second.read<std::uint8_t>(3, "byte"), 4);
    MappedFile third(write({9}));
    third = std::move(second);
    EXPECT_EQ(third.size(), 4u);
}

// Reads into a buffer come from the file the object opened (after a move too, and after its own
// pages were let go), and a range past the end is refused before anything is read.
TEST_F(MappedFileTest, ReadsIntoBuffersFromItsOwnFile) {
    MappedFile first(write({1, 2, 3, 4, 5, 6}));
    first.releaseResidentPages();
    const MappedFile file(std::move(first));
    std::vector<std::byte> out(3);
    file.readInto(2, out);
    EXPECT_EQ(out, (std::vector<std::byte>{std::byte{3}, std::byte{4}, std::byte{5}}));
    EXPECT_EQ(file.read<std::uint8_t>(5, "byte"), 6);
    std::vector<std::byte> tooLong(4, std::byte{9});
    EXPECT_THROW(file.readInto(3, tooLong), EngineError);
    EXPECT_EQ(tooLong[0], std::byte{9});
}

// The huge-page copy holds the file's bytes (sizes below a 2 MB page, and not a whole number of
// pages; read in slices on a pool's threads or on the caller's alone), refuses the same reads past
// the end, and survives a move and the release of the original.
TEST_F(MappedFileTest, HugePageCopyHoldsTheFile) {
    ComputePool pool(3);
    const std::size_t sizes[] = {5000, (std::size_t(1) << 20) + 1, (std::size_t(6) << 20) + 4099};
    for (ComputePool* readers : {static_cast<ComputePool*>(nullptr), &pool}) {
        for (const std::size_t size : sizes) {
            SCOPED_TRACE(std::to_string(size) + (readers ? " on the pool" : " on the caller's thread"));
            std::vector<std::uint8_t> bytes(size);
            for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::uint8_t(i * 131 + (i >> 12));
            MappedFile copy(write(bytes), Residency::HugePageCopy, readers);
            std::filesystem::remove(path_);
            ASSERT_EQ(copy.size(), bytes.size());
            const auto all = copy.bytes(0, bytes.size(), "everything");
            EXPECT_EQ(std::memcmp(all.data(), bytes.data(), bytes.size()), 0);
            EXPECT_THROW((void)copy.bytes(bytes.size() - 1, 2, "tail"), EngineError);
            EXPECT_TRUE(copy.copied());  // a few MB of anonymous memory: granted
            MappedFile moved(std::move(copy));
            EXPECT_EQ(moved.read<std::uint8_t>(bytes.size() - 1, "last byte"), bytes.back());
            EXPECT_TRUE(moved.copied());
            EXPECT_FALSE(MappedFile(write(bytes)).copied());
        }
    }
    MappedFile empty(write({}), Residency::HugePageCopy, &pool);
    EXPECT_EQ(empty.size(), 0u);
}

// Mappings of 1 MB and more start on a 2 MB boundary and span whole 2 MB pages; smaller ones
// whole 4 KB pages. Every byte of the length is there, zeroed and writable.
TEST(HugePagesTest, MappingsAreAlignedAndWhole) {
    const struct {
        std::size_t bytes, length;
    } cases[] = {{1, 4096}, {4097, 8192}, {kHugePageBytes / 2 - 1, kHugePageBytes / 2},
                 {kHugePageBytes / 2, kHugePageBytes}, {kHugePageBytes + 1, 2 * kHugePageBytes},
                 {3 * kHugePageBytes, 3 * kHugePageBytes}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        ASSERT_EQ(hugePageLength(c.bytes), c.length);
        auto* p = static_cast<std::uint8_t*>(mapHugePages(c.bytes));
        ASSERT_NE(p, nullptr);
        if (c.length % kHugePageBytes == 0) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % kHugePageBytes, 0u);
        }
        EXPECT_EQ(p[0] | p[c.length - 1], 0);
        p[0] = p[c.length - 1] = 7;
        EXPECT_EQ(::munmap(p, c.length), 0);
    }
    EXPECT_EQ(mapHugePages(0), nullptr);
    // A length past whole 2 MB pages (a cache's rows): aligned too, its tail in small pages.
    const std::size_t length = 2 * kHugePageBytes + 4096;
    auto* rows = static_cast<std::uint8_t*>(mapAlignedToHugePages(length));
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(rows) % kHugePageBytes, 0u);
    EXPECT_EQ(rows[length - 1], 0);
    rows[length - 1] = 7;
    EXPECT_EQ(::munmap(rows, length), 0);
}

// A HugePageVector keeps its values as it grows (from the heap into a mapping of its own), and a
// large one starts on a 2 MB boundary.
TEST(HugePagesTest, VectorsGrowAndKeepTheirValues) {
    HugePageVector<float> v(100);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = float(i);
    v.resize(kHugePageBytes);  // 8 MB of floats: a new mapping
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v.data()) % kHugePageBytes, 0u);
    for (std::size_t i = 0; i < 100; ++i) ASSERT_EQ(v[i], float(i));
    EXPECT_EQ(v.back(), 0.0f);
    v.assign(10, 3.0f);
    EXPECT_EQ(v.size(), 10u);
    HugePageVector<float>().swap(v);
    EXPECT_EQ(v.capacity(), 0u);
}

}  // namespace
}  // namespace lark::engines
