#pragma once
// The dense fp16 value of each constant a program's roles use: a `const` whose data lies in the
// weights file (a view of the mapped blob), or a compressed constant expanded once at load into a
// buffer this object owns until the model takes it over:
//   constexpr_lut_to_dense     palettised weights. The iOS16 form: `indices` uint8 [M] with the
//                              n-bit indices packed least significant bit first, M = ⌈n·N/8⌉;
//                              `lut` fp16 [2^n]; `shape` uint32 [rank]. The iOS18 form: `indices`
//                              uintN with the output's shape; `lut` fp16 [g0, …, g(rank−1), L, 1],
//                              one table of L ≤ 2^N entries per block of shape[d]/g[d] along each
//                              dimension (per-group tables).
//   constexpr_sparse_to_dense  a bit mask, one bit per element packed least significant bit
//                              first, and the fp16 values of the set bits in order. The iOS16
//                              form: `mask` uint8 [⌈N/8⌉], `nonzero_data` fp16 [D], `shape`; the
//                              iOS18 form: `mask` uint1 with the output's shape.
//   add                        of two such constants of one shape (a palettised tensor and its
//                              sparse outliers), summed once.
// Every fault (sizes, table length, an index outside its table, a mask of another length than the
// tensor, bits past its end) refuses the model with a WhisperModelError naming the file, the
// operation and the fault; so does a NaN or an infinity in a constant's values.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engines/compute/ComputePool.hpp"
#include "engines/whisper/MilBlobStorage.hpp"
#include "engines/whisper/MilGraph.hpp"

namespace lark::engines::whisper {

// A constant of the program as dense fp16 data, checked: exactly as many values as its declared
// shape holds, all finite. `blob.data` holds the values; for an expanded constant it points into
// the expanded buffer and `blob.metadataOffset` is that of its first compressed part.
struct WeightConstant {
    std::string name;                 // the output name of its operation, for messages
    std::vector<std::int64_t> shape;  // as the program declares it
    Blob blob;
    bool expanded = false;            // made from compressed parts
    std::int64_t elementCount() const;
};

class MilConstants {
public:
    // `file` names the program ("AudioEncoder.mlmodelc") in messages; the weights are checked on
    // `pool` where one is given.
    MilConstants(const MilGraph& graph, const MilBlobStorage& weights, std::string file, ComputePool* pool = nullptr);

    // The constant an operation produces, or none when it is not one whose data lies in the
    // weights file. Throws WhisperModelError for a constant it cannot use.
    std::optional<WeightConstant> dense(const MilOperation& op);

    // The metadata offsets of every blob a constant handed out reads.
    const std::set<std::uint64_t>& usedBlobs() const { return used_; }
    // The expanded buffers, to be kept as long as the constants are used.
    std::vector<std::vector<std::uint16_t>> takeExpanded() { return std::move(expanded_); }

private:
    [[noreturn]] void fail(const MilOperation& op, const std::string& what) const;
    std::optional<WeightConstant> stored(const MilOperation& op);
    WeightConstant palettised(const MilOperation& op);
    WeightConstant sparse(const MilOperation& op);
    WeightConstant sum(const MilOperation& op, const WeightConstant& x, const WeightConstant& y);
    WeightConstant keep(const MilOperation& op, std::vector<std::uint16_t> values, std::uint64_t identity);
    void requireFinite(const WeightConstant& c) const;
    std::optional<std::size_t> firstNonFiniteRead(const FileReads& reads, const std::byte* data,
                                                  std::size_t count) const;

    const MilGraph& graph_;
    const MilBlobStorage& weights_;
    std::string file_;
    ComputePool* pool_;
    std::set<std::uint64_t> used_;
    std::set<std::uint64_t> checked_;
    std::map<std::string, WeightConstant, std::less<>> expandedByName_;
    std::vector<std::vector<std::uint16_t>> expanded_;
};

}  // namespace lark::engines::whisper
