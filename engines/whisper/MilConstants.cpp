/*
 * Turns constant operations of a parsed program into fp16 weights. dense() sorts an operation by
 * type: a plain constant becomes a view of the weights file, while palettised, sparse and summed
 * ones are expanded into memory by keep(), which owns the values and remembers them by output
 * name. Operands of compressed constants are read through Parts, which brings file and inline data
 * to one packed form. Along the way used_ collects the offsets of the blobs that were read, and
 * requireFinite() refuses NaNs and infinities in stored and expanded weights alike.
 */
#include "engines/whisper/MilConstants.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <span>
#include <utility>

#include "engines/compute/Convert.hpp"
#include "engines/compute/FiniteCheck.hpp"
#include "engines/whisper/FileReads.hpp"
#include "engines/whisper/WhisperModelError.hpp"

namespace lark::engines::whisper {

namespace {

using Shape = std::vector<std::int64_t>;

// Bits per element of the element types compressed constants use; 0 for others.
int elementBits(const std::string& dtype) {
    if (dtype == "fp16") return 16;
    if (dtype == "uint8") return 8;
    if (dtype == "uint6") return 6;
    if (dtype == "uint4") return 4;
    if (dtype == "uint3") return 3;
    if (dtype == "uint2") return 2;
    if (dtype == "uint1") return 1;
    return 0;
}

// Must cover the same names as elementBits(): Parts::operand() dereferences the result after
// testing only that the bit width is not 0.
std::optional<BlobDataType> blobType(const std::string& dtype) {
    if (dtype == "fp16") return BlobDataType::float16;
    if (dtype == "uint8") return BlobDataType::uint8;
    if (dtype == "uint6") return BlobDataType::uint6;
    if (dtype == "uint4") return BlobDataType::uint4;
    if (dtype == "uint3") return BlobDataType::uint3;
    if (dtype == "uint2") return BlobDataType::uint2;
    if (dtype == "uint1") return BlobDataType::uint1;
    return std::nullopt;
}

// ⌈bits·count/8⌉, the bytes `count` packed elements take, without overflowing for any count.
std::uint64_t packedBytes(std::uint64_t count, int bits) {
    const auto b = static_cast<std::uint64_t>(bits);
    // Whole groups of eight elements take exactly `bits` bytes, and only the rest is rounded up:
    // 10 elements of 6 bits take 6 + (12 + 7) / 8 = 8 bytes.
    return count / 8 * b + (count % 8 * b + 7) / 8;
}

// The element at `index` of n-bit values packed least significant bit first.
std::uint32_t packedAt(std::span<const std::byte> bytes, std::uint64_t index, int bits) {
    // Holds for widths up to 8 bits, where an element touches at most two bytes. Element 1 of
    // 6-bit data starts at bit 6: two bits come from byte 0 and the upper four from byte 1,
    // shifted left by 2.
    const std::uint64_t bit = index * static_cast<std::uint64_t>(bits);
    const auto at = static_cast<std::size_t>(bit / 8);
    const auto shift = static_cast<unsigned>(bit % 8);
    std::uint32_t value = std::to_integer<std::uint32_t>(bytes[at]) >> shift;
    // The second byte is read only when the element crosses into it, so the last element does not
    // reach past the end of the data.
    if (shift + static_cast<unsigned>(bits) > 8) value |= std::to_integer<std::uint32_t>(bytes[at + 1]) << (8 - shift);
    return value & ((1u << bits) - 1);
}

std::uint16_t halfAt(std::span<const std::byte> bytes, std::uint64_t index) {
    std::uint16_t h;
    // Copied bytewise because the data need not be aligned for a uint16_t; the index is the
    // caller's to check.
    std::memcpy(&h, bytes.data() + 2 * index, 2);
    return h;
}

// A constant operand of a compressed constant: its type and its packed data, from the weights
// file or written inline (then packed here).
struct Operand {
    // Stays null when the value is written directly in the argument and not as a named constant.
    const MilOperation* op = nullptr;
    MilType type;
    std::span<const std::byte> blob;  // in the mapped weights file
    std::vector<std::byte> packed;    // inline values, packed as a blob holds them
    // Set only for data in the weights file. It decides which of the two stores bytes() returns,
    // and later gives the expanded constant its identity.
    std::optional<std::uint64_t> blobOffset;
    std::uint64_t count = 0;

    // For inline values the span points into this object, so it must not outlive the Operand.
    std::span<const std::byte> bytes() const { return blobOffset ? blob : std::span<const std::byte>(packed); }
};

// A free function so that MilConstants::fail() and Parts::fail() word their messages alike.
[[noreturn]] void refuse(const std::string& file, const MilOperation& op, const std::string& what) {
    throw WhisperModelError(file + ": " + op.type + " " + op.output() + " (line " + std::to_string(op.line) + "): " + what);
}

}  // namespace

std::int64_t WeightConstant::elementCount() const {
    std::int64_t n = 1;
    for (const auto d : shape) n *= d;  // the parser has bounded every shape's product
    return n;
}

MilConstants::MilConstants(const MilGraph& graph, const MilBlobStorage& weights, std::string file, ComputePool* pool)
    : graph_(graph), weights_(weights), file_(std::move(file)), pool_(pool) {}

void MilConstants::fail(const MilOperation& op, const std::string& what) const { refuse(file_, op, what); }

// Gives nullopt for an operation that is not a weight, and throws for one that is a weight but
// cannot be read. The recursion is one level deep: only `add` calls back in, and its parts may not
// be `add` themselves.
std::optional<WeightConstant> MilConstants::dense(const MilOperation& op) {
    if (op.type == "const") return stored(op);
    if (op.type != "constexpr_lut_to_dense" && op.type != "constexpr_sparse_to_dense" && op.type != "add") {
        // An unknown compressed kind is an error and not nullopt, which would tell the caller that
        // this is no constant at all.
        if (op.type.rfind("constexpr_", 0) == 0) fail(op, "this kind of compressed constant is not read");
        return std::nullopt;
    }
    // An expanded constant used in several places is built once; later calls return the same view
    // of the kept values.
    if (const auto found = expandedByName_.find(op.output()); found != expandedByName_.end()) return found->second;
    if (op.type == "add") {  // a weight only when both parts are constants of the weights file
        std::vector<WeightConstant> parts;
        for (const char* side : {"x", "y"}) {
            // Sums of sums are left alone: a part that is itself an `add` makes this operation no
            // weight.
            const auto* part = graph_.constant(op.variable(side));
            if (!part || part->type == "add") return std::nullopt;
            auto value = dense(*part);
            if (!value) return std::nullopt;
            parts.push_back(std::move(*value));
        }
        return sum(op, parts[0], parts[1]);
    }
    return op.type == "constexpr_lut_to_dense" ? palettised(op) : sparse(op);
}

std::optional<WeightConstant> MilConstants::stored(const MilOperation& op) {
    const auto* val = op.attribute("val");
    // A constant whose value is written inline in the program is not a stored weight.
    if (!val || !val->blob) return std::nullopt;
    if (val->blob->path != "@model_path/weights/weight.bin") {
        throw WhisperModelError(file_ + ": constant " + op.output() + " lies in " + val->blob->path +
                                ", not in weights/weight.bin");
    }
    const auto& type = op.outputs.front().type;
    if (type.dtype != "fp16") {
        throw WhisperModelError(file_ + ": constant " + op.output() + " is " + type.dtype +
                                ", the engine reads fp16 weights");
    }
    WeightConstant c;
    c.name = op.output();
    c.shape = type.shape;
    // The sign check comes before elementCount() is cast to unsigned: a negative dimension would
    // turn into an enormous byte count.
    for (const auto d : c.shape) {
        if (d <= 0) throw WhisperModelError(file_ + ": constant " + c.name + " has the shape " + type.text());
    }
    // Two bytes per fp16 element: a [1280, 1280] constant must have a blob of exactly 3,276,800
    // bytes.
    c.blob = weights_.blobAt(val->blob->offset, BlobDataType::float16, static_cast<std::uint64_t>(c.elementCount()) * 2);
    used_.insert(val->blob->offset);
    // insert() reports true only for an offset not seen before, so constants that share a blob
    // cost one scan between them.
    if (checked_.insert(val->blob->offset).second) requireFinite(c);
    return c;
}

// Chooses among three scans: through pread, on the pool over memory, or on the calling thread over
// memory.
void MilConstants::requireFinite(const WeightConstant& c) const {
    const auto* data = c.blob.data.data();
    const std::size_t count = c.blob.data.size() / 2;
    // A stored constant of a file read through FileReads: read from the file, its pages unmapped.
    const FileReads* reads = weights_.reads();
    // Expanded values live in expanded_ and have no place in the file, so they have to be scanned
    // in memory.
    if (reads && (c.expanded || !reads->holds(data, count * 2))) reads = nullptr;
    const auto bad = reads   ? firstNonFiniteRead(*reads, data, count)
                     : pool_ ? firstNonFinite(*pool_, data, DType::F16, count)
                             : firstNonFinite(data, DType::F16, count);
    if (bad) {
        // The scan gives only a position, so the value is fetched again, by the same route, to
        // tell which kind it is.
        std::uint16_t bits = 0;
        if (reads)
            reads->read(data + 2 * *bad, 2, reinterpret_cast<std::byte*>(&bits));
        else
            bits = halfAt(c.blob.data, *bad);
        // In a non-finite fp16 the exponent bits are all ones and the low ten bits tell the kind:
        // 0x7C00 is an infinity, 0x7E00 a NaN.
        throw WhisperModelError(file_ + ": constant " + c.name + " holds " + ((bits & 0x3FF) ? "a NaN" : "an infinity") +
                                " at element " + std::to_string(*bad) + ": the weights are damaged");
    }
}

// The first non-finite of `count` fp16 values at `data` in the file, read in slices of 1 MB into
// a buffer each thread of the pool reuses.
std::optional<std::size_t> MilConstants::firstNonFiniteRead(const FileReads& reads, const std::byte* data,
                                                             std::size_t count) const {
    constexpr std::size_t slice = std::size_t(1) << 19;  // values
    // Rounded up so that the tail has a slice of its own: 600,000 values make two, the second with
    // 75,712. A count of 0 makes none.
    const std::size_t slices = (count + slice - 1) / slice;
    // The lowest bad position found so far, shared by the threads; `count` stands for none.
    std::atomic<std::size_t> first{count};
    const auto each = [&](std::size_t begin, std::size_t end) {
        thread_local std::vector<std::byte> staged;
        for (std::size_t k = begin; k < end; ++k) {
            const std::size_t at = k * slice, n = std::min(slice, count - at);
            // Slices within a range go upwards, so nothing from here on could lower the result.
            // The value only falls, so a stale one costs at most a needless read, and relaxed
            // order is enough.
            if (at >= first.load(std::memory_order_relaxed)) return;
            staged.resize(2 * n);
            reads.read(data + 2 * at, 2 * n, staged.data());
            if (const auto bad = firstNonFinite(staged.data(), DType::F16, n)) {
                std::size_t seen = first.load();
                // An atomic minimum: a failed exchange reloads `seen`, and the loop ends once this
                // position is stored or a lower one is there. The reported element thus does not
                // depend on which thread finishes first.
                while (at + *bad < seen && !first.compare_exchange_weak(seen, at + *bad)) {
                }
                return;
            }
        }
    };
    if (pool_)
        pool_->parallelFor(slices, 1, each);
    else
        each(0, slices);
    if (first.load() < count) return first.load();
    return std::nullopt;
}

// Takes ownership of expanded values and returns a constant that views them. `identity` is the
// offset of an operand's metadata record, or 0 when the operands are inline; it names the
// constant's origin and does not locate these values.
WeightConstant MilConstants::keep(const MilOperation& op, std::vector<std::uint16_t> values, std::uint64_t identity) {
    WeightConstant c;
    c.name = op.output();
    c.shape = op.outputs.front().type.shape;
    c.expanded = true;
    c.blob.metadataOffset = identity;
    c.blob.dataType = BlobDataType::float16;
    // Taken before the move below, while `values` still has its size; expanded_ must then live as
    // long as the returned constant is used.
    c.blob.data = std::as_bytes(std::span<const std::uint16_t>(values));
    expanded_.push_back(std::move(values));  // a moved vector keeps its buffer
    // Checked before it is entered by name, so an expansion holding a NaN or infinity does not get
    // into the lookup that dense() uses.
    requireFinite(c);
    expandedByName_.emplace(c.name, c);
    return c;
}

namespace {

// The pieces of one compressed constant, read with the operation's messages.
class Parts {
public:
    Parts(const MilGraph& graph, const MilBlobStorage& weights, const std::string& file, const MilOperation& op,
          std::set<std::uint64_t>& used)
        : graph_(graph), weights_(weights), file_(file), op_(op), used_(used) {}

    [[noreturn]] void fail(const std::string& what) const { refuse(file_, op_, what); }

    // The constant passed as `argument`, of one of the element types compressed constants use.
    Operand operand(const char* argument) const {
        const auto* a = op_.argument(argument);
        if (!a || a->values.size() != 1) fail(std::string("no '") + argument + "'");
        Operand o;
        const MilLiteral* literal = nullptr;
        if (a->values.front().literal) {
            literal = &*a->values.front().literal;
        } else {
            o.op = graph_.constant(a->values.front().variable);
            // Only a plain `const` will do: an operand that is itself compressed is refused, not
            // expanded first.
            if (!o.op || o.op->type != "const") fail(std::string("'") + argument + "' is not a constant");
            literal = o.op->attribute("val");
            if (!literal) fail(std::string("'") + argument + "' has no value");
        }
        o.type = literal->type;
        const int bits = elementBits(o.type.dtype);
        // This also turns away unknown type names, so the blobType() lookup below has a value to
        // dereference.
        if (bits == 0) fail(std::string("'") + argument + "' is " + o.type.dtype + ", which no compressed constant holds");
        o.count = static_cast<std::uint64_t>(o.type.elementCount());
        const auto bytes = packedBytes(o.count, bits);
        if (literal->blob) {
            if (literal->blob->path != "@model_path/weights/weight.bin") {
                fail(std::string("'") + argument + "' lies in " + literal->blob->path + ", not in weights/weight.bin");
            }
            o.blobOffset = literal->blob->offset;
            // blobAt() knows only the offset; catching its error adds the operation, its line and
            // the argument to the message.
            try {
                o.blob = weights_.blobAt(literal->blob->offset, *blobType(o.type.dtype), bytes).data;
            } catch (const WhisperModelError& e) {
                fail(std::string("'") + argument + "': " + e.what());
            }
            // Recorded only once the blob has passed its checks.
            used_.insert(literal->blob->offset);
            return o;
        }
        // fp16 literals keep their values in `numbers`, the integer types in `integers`.
        const auto inlineCount = bits == 16 ? literal->numbers.size() : literal->integers.size();
        if (inlineCount != o.count) {
            fail(std::string("'") + argument + "' holds " + std::to_string(inlineCount) + " values, its type " +
                 o.type.text() + " " + std::to_string(o.count));
        }
        // Starts at zero because the loop below only sets bits and does not clear them.
        o.packed.assign(bytes, std::byte{0});
        for (std::uint64_t i = 0; i < o.count; ++i) {
            const std::uint32_t v = bits == 16 ? floatToHalf(static_cast<float>(literal->numbers[i]))
                                               : static_cast<std::uint32_t>(literal->integers[i]);
            // Writes the layout packedAt() reads: the 3-bit value 5 at index 1 sets bits 3 and 5
            // of the first byte, making it 0x28.
            for (int b = 0; b < bits; ++b) {
                const std::uint64_t bit = i * static_cast<std::uint64_t>(bits) + static_cast<std::uint64_t>(b);
                if ((v >> b) & 1u) o.packed[bit / 8] |= std::byte(1u << (bit % 8));
            }
        }
        return o;
    }

    // The iOS16 `shape` argument: the output's dimensions.
    Shape shapeArgument() const {
        const auto* a = op_.argument("shape");
        const MilLiteral* literal = nullptr;
        if (a && a->values.size() == 1 && a->values.front().literal) {
            literal = &*a->values.front().literal;
        } else if (a && a->values.size() == 1) {
            const auto* c = graph_.constant(a->values.front().variable);
            if (c && c->type == "const") literal = c->attribute("val");
        }
        // Also reached when the argument is missing or is not a plain constant, since `literal` is
        // then still null.
        if (!literal || literal->blob || literal->integers.empty() || literal->type.dtype != "uint32") {
            fail("'shape' is not an inline uint32 list");
        }
        Shape shape(literal->integers.begin(), literal->integers.end());
        std::int64_t n = 1;
        for (const auto d : shape) {
            // Dividing the limit keeps the product from overflowing and leaves room to multiply it
            // by 8 afterwards. d <= 0 is tested first, so the division by d is sound.
            if (d <= 0 || n > std::numeric_limits<std::int64_t>::max() / 8 / d) fail("'shape' is " + milShapeText(shape));
            n *= d;
        }
        return shape;
    }

    // The output must be fp16 of the shape the arguments give.
    void expectOutput(const Shape& shape) const {
        const auto& declared = op_.outputs.front().type;
        if (declared.dtype != "fp16") fail("it gives " + declared.dtype + " values, the engine reads fp16 weights");
        // The declared shape must match exactly: an equal element count in another arrangement is
        // refused.
        if (declared.shape != shape) {
            fail("it declares the shape " + milShapeText(declared.shape) + ", its arguments give " + milShapeText(shape));
        }
    }

private:
    const MilGraph& graph_;
    const MilBlobStorage& weights_;
    const std::string& file_;
    const MilOperation& op_;
    std::set<std::uint64_t>& used_;
};

bool allPositive(const Shape& shape) {
    return std::all_of(shape.begin(), shape.end(), [](std::int64_t d) { return d > 0; });
}

// Does not check for overflow or negative dimensions, so the shape must have been checked before.
std::uint64_t product(const Shape& shape) {
    std::uint64_t n = 1;
    for (const auto d : shape) n *= static_cast<std::uint64_t>(d);
    return n;
}

}  // namespace

// Replaces each index by its entry in a lookup table. Both forms of the operation are first
// reduced to the same four things, namely the shape, the number of tables along each dimension,
// the entries per table and the index width, and one expansion then serves both.
WeightConstant MilConstants::palettised(const MilOperation& op) {
    const Parts parts(graph_, weights_, file_, op, used_);
    const auto lut = parts.operand("lut");
    const auto indices = parts.operand("indices");
    if (lut.type.dtype != "fp16") fail(op, "the table is " + lut.type.dtype + ", the engine reads fp16 tables");

    Shape shape;
    Shape groups;  // tables along each dimension
    std::uint64_t entries = 0;
    int bits = 0;
    if (op.argument("shape")) {  // iOS16: one table, the indices packed in bytes
        shape = parts.shapeArgument();
        groups.assign(shape.size(), 1);
        entries = lut.count;
        // The index width is not stated in this form; it follows from the table size, which
        // therefore has to be a power of two.
        if (lut.type.shape.size() != 1 || entries < 2 || entries > 256 || !std::has_single_bit(entries)) {
            fail(op, "the table " + lut.type.text() + " holds " + std::to_string(entries) +
                         " entries, not a power of two from 2 to 256");
        }
        // A table of 16 entries means 4-bit indices, so 1000 elements need 500 bytes.
        bits = std::countr_zero(entries);
        const auto need = packedBytes(product(shape), bits);
        if (indices.type.dtype != "uint8" || indices.type.shape.size() != 1) {
            fail(op, "the indices are " + indices.type.text() + ", not a list of uint8 bytes");
        }
        if (indices.count != need) {
            fail(op, "the indices hold " + std::to_string(indices.count) + " bytes, " + std::to_string(product(shape)) +
                         " indices of " + std::to_string(bits) + " bits need " + std::to_string(need));
        }
    } else {  // iOS18: indices of the output's shape, a table per group
        shape = indices.type.shape;
        bits = elementBits(indices.type.dtype);
        // The width test rules out fp16, which elementBits() also knows, and keeps within what
        // packedAt() can read.
        if (bits > 8 || shape.empty() || !allPositive(shape)) fail(op, "the indices are " + indices.type.text());
        const auto& l = lut.type.shape;
        // The tables' shape is the group count along each dimension, then entries, then vector
        // length: indices [6, 4] with tables [3, 2, 16, 1] have six tables of 16 values.
        if (l.size() != shape.size() + 2) {
            fail(op, "the tables " + lut.type.text() + " do not have two more dimensions than the indices " +
                         indices.type.text());
        }
        if (l.back() != 1) fail(op, "its tables hold vectors of " + std::to_string(l.back()) + " values, which are not read");
        entries = static_cast<std::uint64_t>(l[l.size() - 2]);
        // A table may hold fewer entries than the indices can address, which is why indexAt()
        // checks every index it reads.
        if (entries < 1 || entries > (1u << bits)) {
            fail(op, "the tables hold " + std::to_string(entries) + " entries, " + std::to_string(bits) +
                         "-bit indices address " + std::to_string(1u << bits));
        }
        for (std::size_t d = 0; d < shape.size(); ++d) {
            // The zero test guards the remainder, and an exact division gives all blocks of a
            // dimension the same size.
            if (l[d] <= 0 || shape[d] % l[d] != 0) {
                fail(op, "the tables " + lut.type.text() + " do not divide the shape " + milShapeText(shape));
            }
            groups.push_back(l[d]);
        }
    }
    parts.expectOutput(shape);

    // Row by row; the table of an element is that of its block along every dimension.
    const std::uint64_t count = product(shape);
    const std::size_t rank = shape.size();
    std::vector<std::uint64_t> block(rank), tableStride(rank);
    std::uint64_t stride = 1;
    // Goes from the last dimension back, as the tables are stored row-major. Shape [6, 4] with
    // groups [3, 2] gives blocks [2, 2] and strides [2, 1], so element (3, 2) uses table 3 / 2 * 2
    // + 2 / 2 = 3. `stride` ends as the number of tables.
    for (std::size_t d = rank; d-- > 0;) {
        block[d] = static_cast<std::uint64_t>(shape[d] / groups[d]);
        tableStride[d] = stride;
        stride *= static_cast<std::uint64_t>(groups[d]);
    }
    auto indexAt = [&](std::uint64_t i) {
        const auto index = packedAt(indices.bytes(), i, bits);
        // Without this check, an index past its table would read from the next table or beyond the
        // data.
        if (index >= entries) {
            fail(op, "index " + std::to_string(index) + " of element " + std::to_string(i) + " lies outside its table of " +
                         std::to_string(entries) + " entries");
        }
        return index;
    };
    std::vector<std::uint16_t> values(count);
    // With a single table the element's position does not matter, so the coordinates need not be
    // tracked.
    if (stride == 1) {  // one table for the whole tensor
        for (std::uint64_t i = 0; i < count; ++i) values[i] = halfAt(lut.bytes(), indexAt(i));
        // The indices' offset serves as identity before the table's, and 0 is used when both are
        // inline.
        return keep(op, std::move(values), indices.blobOffset.value_or(lut.blobOffset.value_or(0)));
    }
    const auto last = static_cast<std::uint64_t>(shape.back());
    std::vector<std::uint64_t> coordinate(rank, 0);
    for (std::uint64_t i = 0; i < count;) {
        std::uint64_t base = 0;
        // The part of the table number that is fixed along a row; the last dimension is added per
        // element below.
        for (std::size_t d = 0; d + 1 < rank; ++d) base += coordinate[d] / block[d] * tableStride[d];
        for (std::uint64_t j = 0; j < last; ++j, ++i) {
            // Table number times entries is where the table starts: with 16 entries, table 3
            // begins at value 48.
            values[i] = halfAt(lut.bytes(), (base + j / block[rank - 1]) * entries + indexAt(i));
        }
        // Counts like an odometer: a dimension that reaches its end returns to 0 and carries into
        // the one before. For rank 1 there is nothing to carry and the outer loop ends after its
        // single row.
        for (std::size_t d = rank - 1; d-- > 0;) {  // the next row's coordinate
            if (++coordinate[d] < static_cast<std::uint64_t>(shape[d])) break;
            coordinate[d] = 0;
        }
    }
    return keep(op, std::move(values), indices.blobOffset.value_or(lut.blobOffset.value_or(0)));
}

// Spreads a list of nonzero values over a zero tensor, guided by a mask with one bit per element.
// The mask is checked in full against the list before anything is written.
WeightConstant MilConstants::sparse(const MilOperation& op) {
    const Parts parts(graph_, weights_, file_, op, used_);
    const auto values = parts.operand("nonzero_data");
    const auto mask = parts.operand("mask");
    if (values.type.dtype != "fp16" || values.type.shape.size() != 1) {
        fail(op, "the values are " + values.type.text() + ", not a list of fp16 values");
    }
    Shape shape;
    if (op.argument("shape")) {  // iOS16: the mask in bytes
        shape = parts.shapeArgument();
        const auto need = packedBytes(product(shape), 1);
        if (mask.type.dtype != "uint8" || mask.type.shape.size() != 1) {
            fail(op, "the mask is " + mask.type.text() + ", not a list of uint8 bytes");
        }
        if (mask.count != need) {
            fail(op, "the mask holds " + std::to_string(mask.count) + " bytes, the tensor's " +
                         std::to_string(product(shape)) + " elements need " + std::to_string(need));
        }
    } else {  // iOS18: a uint1 mask of the output's shape
        if (mask.type.dtype != "uint1" || mask.type.shape.empty() || !allPositive(mask.type.shape)) {
            fail(op, "the mask is " + mask.type.text() + ", not a uint1 tensor");
        }
        shape = mask.type.shape;
    }
    parts.expectOutput(shape);

    const std::uint64_t count = product(shape);
    std::uint64_t set = 0;
    // Counts the whole mask, including unused bits in its last byte; the next check makes sure
    // that those are zero.
    for (std::size_t b = 0; b < mask.bytes().size(); ++b) set += static_cast<std::uint64_t>(std::popcount(std::to_integer<unsigned>(mask.bytes()[b])));
    // For 10 elements the last byte has two bits in use, and shifting right by 2 leaves just the
    // padding. A bit set there would enter the count without placing a value.
    if (count % 8 != 0 && (std::to_integer<unsigned>(mask.bytes().back()) >> (count % 8)) != 0) {
        fail(op, "the mask sets bits past the tensor's " + std::to_string(count) + " elements");
    }
    // This equality keeps `next` within the values below and guarantees that all of them are
    // placed.
    if (set != values.count) {
        fail(op, "the mask sets " + std::to_string(set) + " bits, the values are " + std::to_string(values.count));
    }
    std::vector<std::uint16_t> dense(count, 0);
    std::uint64_t next = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        // A set bit takes the next value in element order: mask bits 1, 0, 1 with the values a, b
        // give a, 0, b.
        if (packedAt(mask.bytes(), i, 1)) dense[i] = halfAt(values.bytes(), next++);
    }
    return keep(op, std::move(dense), mask.blobOffset.value_or(values.blobOffset.value_or(0)));
}

// Adds two weights of equal shape element by element, for instance a palettised part and a sparse
// part that corrects some of its elements.
WeightConstant MilConstants::sum(const MilOperation& op, const WeightConstant& x, const WeightConstant& y) {
    const std::array<const WeightConstant*, 2> parts{&x, &y};
    const auto& type = op.outputs.front().type;
    // There is no broadcasting: both parts must have exactly the output's shape, so the length of
    // the first serves for both in the loop.
    if (type.dtype != "fp16" || parts[0]->shape != type.shape || parts[1]->shape != type.shape) {
        fail(op, "it adds " + milShapeText(parts[0]->shape) + " and " + milShapeText(parts[1]->shape) + " into " + type.text());
    }
    std::vector<std::uint16_t> values(parts[0]->blob.data.size() / 2);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The addition is done in 32-bit floats and rounded to fp16 once; a NaN or infinity in the
        // result is refused in keep().
        values[i] = floatToHalf(halfToFloat(halfAt(parts[0]->blob.data, i)) + halfToFloat(halfAt(parts[1]->blob.data, i)));
    }
    // The sum takes its identity from the x operand alone.
    return keep(op, std::move(values), parts[0]->blob.metadataOffset);
}

}  // namespace lark::engines::whisper
