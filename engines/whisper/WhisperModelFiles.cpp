/*
 * Finds the role of each weight constant in a Whisper program by following the data flow of its
 * operations, and refuses the model when the structure differs from what the engine computes. A
 * Mapper first collects the projections and layer norms of one program; the three mapping
 * functions then walk from named inputs through these to fill the mel, encoder or decoder
 * constants, checking shapes on the way. The encoder mapping writes the width into the shared
 * geometry, and the decoder mapping needs that width already set. Each mapping ends with finish(),
 * which fills the report, so a failed check leaves the report untouched.
 */
#include "engines/whisper/WhisperModelFiles.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "engines/whisper/MilGraph.hpp"
#include "engines/whisper/WhisperModelError.hpp"

namespace lark::engines::whisper {

namespace {

using Shape = std::vector<std::int64_t>;

// Lets attention() treat a bias of zeros like a missing one. A constant without data counts as all
// zero, since the loop then finds nothing to object to.
bool allZero(const WeightConstant& c) {
    // fp16 zero or minus zero in every element
    for (std::size_t i = 1; i < c.blob.data.size(); i += 2) {
        // Elements are little-endian, so the odd byte holds the sign and exponent; the mask 0x7F
        // drops the sign. Minus zero, bytes 00 80, passes as zero, while 1.0, bytes 00 3C, ends
        // the loop with false.
        if ((c.blob.data[i] & std::byte{0x7F}) != std::byte{0} || c.blob.data[i - 1] != std::byte{0}) return false;
    }
    return true;
}

// A 1x1 conv or a linear whose weight is a constant of the weights file.
struct Projection {
    // Index into the graph's operations, kept so that expectStrides can read the attributes of the
    // operation later.
    std::size_t op = 0;
    LinearConstants constants;
    std::string input;   // the variable it reads
    std::string output;
    // Lookups match on this rather than on `input`, so a reshape or transpose between two
    // operations does not hide that one feeds the other.
    std::string source;  // the input, back through shape-only operations
    // Operation indices, empty when no matrix product precedes the projection. attention()
    // recognises the output projection by them.
    std::set<std::size_t> productsBefore;  // the matrix products its input comes from
};

// A layer norm, whether the program has it as one operation or spelled out in arithmetic; both end
// up with the same fields, so the mapping functions need not tell them apart.
struct Norm {
    std::size_t op = 0;  // the last operation of the norm
    std::string input;
    std::string output;
    NormConstants constants;
    // Stays empty when the program gives no single number for it; expectNorm then refuses the norm
    // instead of assuming a default.
    std::optional<double> epsilon;
};

// Answers the structural questions about one program: which projection reads a variable, which
// norm comes where, which projections form an attention. The projections and norms are gathered
// once in the constructor and not changed afterwards, so the pointers and references handed out
// stay valid as long as the Mapper lives.
class Mapper {
public:
    // Keeps a reference to `weights`, which must outlive the Mapper. The constructor can already
    // throw, for example on a layer_norm without its constants.
    Mapper(const MilFunction& main, const MilBlobStorage& weights, const std::string& file, ComputePool* pool)
        : graph_(main), weights_(weights), file_(file), constants_(graph_, weights, file, pool) {
        collectProjections();
        collectNorms();
    }

    // Being noreturn, it may stand at the end of a function that returns a reference, as in
    // geluAfter, and after it the code may rely on the condition just checked.
    [[noreturn]] void fail(const std::string& what) const {
        throw WhisperModelError(file_ + ": " + what);
    }

    const MilGraph& graph() const { return graph_; }
    const std::vector<Projection>& projections() const { return projections_; }
    const std::vector<Norm>& norms() const { return norms_; }

    // The checked constant an operation produces (expanded when compressed), or none when it is
    // not one in the weights file.
    std::optional<WeightConstant> weight(const MilOperation& constant) { return constants_.dense(constant); }

    // Gives none both for a variable that is computed at run time and for a constant outside the
    // weights file, so callers use it to test whether an operand is a stored weight at all.
    std::optional<WeightConstant> weightOf(const std::string& variable) {
        const auto* c = graph_.constant(variable);
        if (!c) return std::nullopt;
        return weight(*c);
    }

    // Compares dimension by dimension: {1280} and {1, 1280, 1, 1} differ here although they hold
    // the same number of elements. Callers that accept several layouts test those first and come
    // here for the error message.
    void expectShape(const WeightConstant& c, const Shape& expected, const std::string& role) const {
        if (c.shape != expected) {
            fail(role + " (" + c.name + ") has the shape " + milShapeText(c.shape) + ", expected " +
                 milShapeText(expected));
        }
    }

    // Accepts the weight as a matrix {out, in} or as a 1x1 convolution {out, in, 1, 1}. With
    // `bias` false a bias may be missing, but one that is present must still have `out` elements.
    void expectLinear(const LinearConstants& c, std::int64_t out, std::int64_t in,
                      const std::string& role, bool bias = true) const {
        const auto& shape = c.weight.shape;
        const bool conv = shape.size() == 4 && shape[2] == 1 && shape[3] == 1;
        // Throws for any shape that gets here, since the expected {out, in, 1, 1} would have
        // counted as a convolution. Below this line shape[0] and shape[1] therefore exist.
        if (!conv && shape.size() != 2) expectShape(c.weight, {out, in, 1, 1}, role + " weight");
        if (shape[0] != out || shape[1] != in) {
            expectShape(c.weight, conv ? Shape{out, in, 1, 1} : Shape{out, in}, role + " weight");
        }
        if (bias && !c.bias) fail(role + " has no bias");
        if (c.bias) expectShape(*c.bias, {out}, role + " bias");
    }

    // Gamma and beta may each be stored as {width}, {1, width, 1, 1} or {1, 1, width}. Any other
    // shape also differs from the one given to expectShape, so that call throws.
    void expectNorm(const Norm& n, std::int64_t width, const std::string& role) const {
        for (const auto* c : {&n.constants.gamma, &n.constants.beta}) {
            if (c->elementCount() != width ||
                (c->shape != Shape{width} && c->shape != Shape{1, width, 1, 1} && c->shape != Shape{1, 1, width})) {
                expectShape(*c, {1, width, 1, 1}, role);
            }
        }
        if (!n.epsilon) fail(role + " has no epsilon the engine can read");
        // The tolerance admits rounding in the stored value: the nearest fp16 to 1e-05 is 168 ·
        // 2^-24, about 1.00136e-05, which is off by 1.4e-08 and passes. An epsilon of 1.2e-05 is
        // off by 2e-06 and is refused.
        if (std::abs(*n.epsilon - 1e-5) > 1e-7) {
            fail(role + " uses the epsilon " + std::to_string(*n.epsilon) + ", the engine computes with 1e-05");
        }
    }

    const Norm& normWithOutput(const std::string& variable) const {
        for (const auto& n : norms_) {
            if (n.output == variable) return n;
        }
        fail("no layer norm produces " + variable);
    }

    // Gives the projections in program order, since collectProjections appends them that way; the
    // result is empty when none reads the source.
    std::vector<const Projection*> fromSource(const std::string& source) const {
        std::vector<const Projection*> found;
        for (const auto& p : projections_) {
            if (p.source == source) found.push_back(&p);
        }
        return found;
    }

    // For places where the structure allows a single successor. None and several are both errors,
    // because picking one of several could give a weight the wrong role.
    const Projection& onlyFromSource(const std::string& source, const std::string& role) const {
        const auto found = fromSource(source);
        if (found.size() != 1) {
            fail(role + ": " + std::to_string(found.size()) + " projections read " + source +
                 ", expected one");
        }
        return *found.front();
    }

    // The gelu that reads the variable (through shape-only operations); checked to be exact.
    const MilOperation& geluAfter(const std::string& variable, const std::string& role) const {
        // Takes the first match in program order. A gelu without a mode is accepted as exact; only
        // a mode that is stated and differs is refused.
        for (const auto& op : graph_.operations()) {
            if (op.type == "gelu" && graph_.throughShapes(op.variable("x")) == variable) {
                const auto mode = graph_.strings(op, "mode");
                if (!mode.empty() && mode.front() != "EXACT") {
                    fail(role + " uses the GELU mode " + mode.front() + ", the engine computes EXACT");
                }
                return op;
            }
        }
        fail("no GELU follows " + role);
    }

    // One attention: the query among the projections of its normalised input (with the key and
    // value when they read the same input), the key and value among `others` otherwise, and the
    // output projection after the value products.
    AttentionConstants attention(const std::vector<const Projection*>& fromNorm,
                                 const std::vector<const Projection*>& others,
                                 const std::string& role) const {
        std::vector<const Projection*> all = fromNorm;
        all.insert(all.end(), others.begin(), others.end());
        std::map<const Projection*, std::set<std::size_t>> products;
        // The products each projection meets first on its way forward tell the roles apart: query
        // and key meet in the score product, the value meets the softmax of those scores in a
        // later one.
        for (const auto* p : all) products[p] = graph_.firstProducts(p->output);

        // True for a query or key: each product it first meets leads on to a softmax. A projection
        // that meets no product is ruled out explicitly, as all_of would be true for an empty set.
        auto scoreSide = [&](const Projection* p) {
            const auto& m = products[p];
            return !m.empty() && std::all_of(m.begin(), m.end(), [&](std::size_t i) {
                return graph_.reachesSoftmax(graph_.operations()[i].output());
            });
        };
        std::vector<const Projection*> queries;
        for (const auto* p : fromNorm) {
            if (scoreSide(p)) queries.push_back(p);
        }
        const Projection* query = nullptr;
        const Projection* key = nullptr;
        // One candidate means the key reads another input, as in cross-attention; two mean query
        // and key both read the normalised input, as in self-attention.
        if (queries.size() == 1) {
            query = queries.front();
        } else if (queries.size() == 2) {
            // The key projection has no bias (or, after a converter pass, an all-zero one).
            auto keyLike = [](const Projection* p) {
                return !p->constants.bias || allZero(*p->constants.bias);
            };
            const bool first = keyLike(queries[0]);
            const bool second = keyLike(queries[1]);
            // Query and key enter the same product, so only the bias separates them. When both or
            // neither look like a key the model is refused, because swapping them would transpose
            // the scores without any shape giving it away.
            if (first == second) fail(role + ": cannot tell the query projection from the key projection");
            query = first ? queries[1] : queries[0];
            key = first ? queries[0] : queries[1];
        } else {
            fail(role + ": " + std::to_string(queries.size()) +
                 " projections of the normalised input lead to attention scores");
        }
        // Not empty, since scoreSide demanded at least one product of the query; the scale below
        // relies on this when it takes the first element.
        const auto& scores = products[query];
        if (!key) {
            for (const auto* p : others) {
                // `others` may hold the projections of several layers, as the decoder passes those
                // of the encoder output for its whole stack. Only the key of this layer meets the
                // query in exactly the same products.
                if (p != query && products[p] == scores) {
                    if (key) fail(role + ": more than one key projection");
                    key = p;
                }
            }
        }
        // Also covers the case of two candidates, where the key was chosen by its bias alone and
        // its products have not been compared yet.
        if (!key || products[key] != scores) fail(role + ": no key projection meets the query");

        // The value: its products take the softmax of these scores.
        const Projection* value = nullptr;
        for (const auto* p : all) {
            if (p == query || p == key) continue;
            const auto& m = products[p];
            // Each product of the value must take a softmax whose own input comes from the score
            // products. A subset is enough because a program may split attention into parts: with
            // scores {10, 14} and value products {12, 16}, the softmax feeding 12 may depend on 10
            // alone.
            const bool linked = !m.empty() && std::all_of(m.begin(), m.end(), [&](std::size_t i) {
                const auto& op = graph_.operations()[i];
                if (!graph_.fedBySoftmax(op)) return false;
                for (const auto& operand : MilGraph::operandsOf(op)) {
                    const auto s = graph_.producer(graph_.throughShapes(operand));
                    // Skips the operand that is the value itself; only the operand made by a
                    // softmax is checked against the scores.
                    if (!s || graph_.operations()[*s].type != "softmax") continue;
                    const auto before = graph_.productsBefore(graph_.operations()[*s].variable("x"));
                    if (before.empty() || !std::includes(scores.begin(), scores.end(), before.begin(), before.end())) {
                        return false;
                    }
                }
                return true;
            });
            if (!linked) continue;
            if (value) fail(role + ": more than one value projection");
            value = p;
        }
        if (!value) fail(role + ": no value projection takes the attention weights");
        // Applies to the projections of the norm only. Those in `others` may belong to other
        // layers and are left without a role here.
        for (const auto* p : fromNorm) {
            if (p != query && p != key && p != value) fail(role + ": projection " + p->constants.weight.name + " has no role");
        }

        const auto& valueProducts = products[value];
        const Projection* out = nullptr;
        // Searches the whole program, as the output projection reads neither the norm nor the
        // inputs in `others`. Its input must come from value products of this attention and from
        // no other product.
        for (const auto& p : projections_) {
            const auto& before = p.productsBefore;
            // The empty set is a subset of every set, so without this test each projection that
            // has no product before it would match.
            if (!before.empty() &&
                std::includes(valueProducts.begin(), valueProducts.end(), before.begin(), before.end())) {
                if (out) fail(role + ": more than one output projection");
                out = &p;
            }
        }
        if (!out) fail(role + ": no output projection follows the attention");

        AttentionConstants a;
        a.query = query->constants;
        a.key = key->constants;
        a.value = value->constants;
        a.out = out->constants;
        // The program may scale the query, the key or the scores, so the factors found on the
        // three paths are multiplied: 0.5 on the query, 0.25 on the key and 1 on the scores give
        // 0.125. The first score product stands for all of them.
        a.scale = graph_.scaleForward(query->output) * graph_.scaleForward(key->output) *
                  graph_.scaleForward(graph_.operations()[*scores.begin()].output());
        return a;
    }

    // Hands the expanded constants over and lists what no role uses. The list is a diagnostic:
    // storage the walk from the header cannot follow is noted, never refused.
    void finish(MappedProgram& report) {
        for (auto& values : constants_.takeExpanded()) report.expanded.push_back(std::move(values));
        const auto& used = constants_.usedBlobs();
        std::vector<std::uint64_t> unusedSizes;
        std::set<std::uint64_t> referenced;
        for (const auto& op : graph_.operations()) {
            if (op.type != "const") continue;
            const auto* val = op.attribute("val");
            // Constants with their value written in the program itself occupy no blob and are left
            // out of the count.
            if (!val || !val->blob) continue;
            referenced.insert(val->blob->offset);
            if (!used.contains(val->blob->offset)) {
                // Sizes are counted at two bytes an element, so an unused constant of shape {1280}
                // is listed as 2560.
                unusedSizes.push_back(static_cast<std::uint64_t>(val->type.elementCount()) * 2);
            }
        }
        std::vector<std::uint64_t> strays;
        try {
            for (const auto& blob : weights_.blobs()) {
                // A blob is listed here only if no const operation points at it. One that is
                // referred to but has no role is already in unusedSizes, so it is not reported
                // twice.
                if (!referenced.contains(blob.metadataOffset)) strays.push_back(blob.data.size());
            }
        } catch (const WhisperModelError& e) {
            report.unused.push_back(std::string(e.what()) +
                                    " (its records are not laid out back to back: blobs no constant refers to are not listed)");
        }
        auto list = [](const std::vector<std::uint64_t>& sizes) {
            std::string s;
            for (std::size_t i = 0; i < sizes.size(); ++i) s += (i ? ", " : "") + std::to_string(sizes[i]);
            return s;
        };
        if (!unusedSizes.empty()) {
            report.unused.push_back(file_ + ": " + std::to_string(unusedSizes.size()) +
                                    " constants no role uses (bytes: " + list(unusedSizes) + ")");
        }
        if (!strays.empty()) {
            report.unused.push_back(file_ + ": " + std::to_string(strays.size()) +
                                    " blobs the program does not refer to (bytes: " + list(strays) + ")");
        }
    }

private:
    // Records convolutions and linears alike, whatever their kernel size; the callers check the
    // shapes. An operation whose weight is not a stored constant is passed over without an error.
    void collectProjections() {
        const auto& ops = graph_.operations();
        for (std::size_t i = 0; i < ops.size(); ++i) {
            const auto& op = ops[i];
            if (op.type != "conv" && op.type != "linear") continue;
            auto w = weightOf(op.variable("weight"));
            if (!w) continue;
            Projection p;
            p.op = i;
            p.constants.weight = std::move(*w);
            const auto bias = op.variable("bias");
            if (!bias.empty()) p.constants.bias = weightOf(bias);
            p.input = op.variable("x");
            p.output = op.output();
            p.source = graph_.throughShapes(p.input);
            p.productsBefore = graph_.productsBefore(p.input);
            projections_.push_back(std::move(p));
        }
    }

    // Finds the first operand that is a stored constant and writes the name of the remaining
    // operand to `other`. When there is no such constant it returns none and leaves `other` as it
    // was.
    std::optional<WeightConstant> constOperand(const MilOperation& op, std::string* other) {
        for (const auto& operand : MilGraph::operandsOf(op)) {
            if (auto w = weightOf(operand)) {
                for (const auto& o : MilGraph::operandsOf(op)) {
                    if (o != operand) *other = o;
                }
                return w;
            }
        }
        return std::nullopt;
    }

    void collectNorms() {
        const auto& ops = graph_.operations();
        for (std::size_t i = 0; i < ops.size(); ++i) {
            const auto& op = ops[i];
            if (op.type == "layer_norm") {
                Norm n;
                n.op = i;
                n.input = op.variable("x");
                n.output = op.output();
                auto gamma = weightOf(op.variable("gamma"));
                auto beta = weightOf(op.variable("beta"));
                // A layer_norm is a norm beyond doubt, so missing constants are an error. An rsqrt
                // may serve other arithmetic, which is why collectDecomposedNorm merely skips what
                // does not fit.
                if (!gamma || !beta) fail("layer norm " + n.output + " has no gamma or beta in the weights file");
                n.constants.gamma = std::move(*gamma);
                n.constants.beta = std::move(*beta);
                const auto eps = graph_.numbers(op, "epsilon");
                if (eps.size() == 1) n.epsilon = eps.front();
                norms_.push_back(std::move(n));
            } else if (op.type == "rsqrt") {
                collectDecomposedNorm(i);
            }
        }
        // The mapping functions assign norms to layers by position, so program order matters. A
        // decomposed norm is found at its rsqrt but ordered by its last operation: one spanning 20
        // to 40 is found before one spanning 25 to 30, yet belongs after it.
        std::sort(norms_.begin(), norms_.end(), [](const Norm& a, const Norm& b) { return a.op < b.op; });
    }

    // (x − mean)·rsqrt(var + ε), then ·γ + β (or + β′, then ·γ).
    void collectDecomposedNorm(std::size_t rsqrtIndex) {
        const auto& ops = graph_.operations();
        const auto& r = ops[rsqrtIndex];
        for (const auto normalised : graph_.consumers(r.output())) {
            const auto& m = ops[normalised];
            if (m.type != "mul") continue;
            std::string centred;
            for (const auto& operand : MilGraph::operandsOf(m)) {
                if (operand != r.output()) centred = operand;
            }
            const auto sub = graph_.producer(centred);
            // The other factor must be a difference, the centred input; this separates a norm from
            // other multiplications by an inverse root.
            if (!sub || ops[*sub].type != "sub") continue;
            const auto& consumers = graph_.consumers(m.output());
            // An intermediate value with a second reader is needed outside the norm, so the chain
            // could not be replaced by one layer norm. The same holds for the result of the first
            // constant step.
            if (consumers.size() != 1) continue;
            const auto& first = ops[consumers.front()];
            std::string rest;
            auto firstConstant = constOperand(first, &rest);
            if (!firstConstant || (first.type != "mul" && first.type != "add")) continue;
            const auto& next = graph_.consumers(first.output());
            if (next.size() != 1) continue;
            const auto& second = ops[next.front()];
            auto secondConstant = constOperand(second, &rest);
            // The two constants are told apart by operation: the one multiplied is gamma, the one
            // added is beta.
            const bool scaleThenShift = first.type == "mul" && second.type == "add";
            const bool shiftThenScale = first.type == "add" && second.type == "mul";
            if (!secondConstant || !(scaleThenShift || shiftThenScale)) continue;

            Norm n;
            n.op = next.front();
            n.input = ops[*sub].variable("x");
            n.output = second.output();
            n.constants.gamma = scaleThenShift ? std::move(*firstConstant) : std::move(*secondConstant);
            n.constants.beta = scaleThenShift ? std::move(*secondConstant) : std::move(*firstConstant);
            // The order must be kept because it changes the result: with a normalised value of 2,
            // gamma 3 and beta 1, scaling first gives 7 and shifting first gives 9.
            n.constants.shiftBeforeScale = shiftThenScale;
            const auto eps = graph_.numbers(r, "epsilon");
            if (eps.size() == 1 && eps.front() != 0) n.epsilon = eps.front();
            // Epsilon may also be a constant added to the variance before the rsqrt. It then
            // replaces the epsilon of the rsqrt itself: an attribute of 1e-12 with 1e-05 added is
            // recorded as 1e-05.
            if (const auto added = graph_.producer(r.variable("x")); added && ops[*added].type == "add") {
                for (const char* side : {"x", "y"}) {
                    const auto value = graph_.numbers(ops[*added], side);
                    if (value.size() == 1) n.epsilon = value.front();
                }
            }
            norms_.push_back(std::move(n));
        }
    }

    // The declaration order matters: constants_ is built from graph_, and members are initialised
    // in the order they are declared, so graph_ has to stay above it.
    MilGraph graph_;
    const MilBlobStorage& weights_;
    std::string file_;
    std::vector<Projection> projections_;
    std::vector<Norm> norms_;
    MilConstants constants_;
};

// Returns a reference into `main`, which must outlive its use.
const MilNamedType& inputNamed(const MilFunction& main, const std::string& name, const Mapper& m) {
    for (const auto& input : main.inputs) {
        if (input.name == name) return input;
    }
    m.fail("the program has no input " + name);
}

// Both the element type and the full shape must match exactly; a dimension that differs or is
// missing is an error rather than something to adapt to.
void expectInput(const MilFunction& main, const std::string& name, const std::string& dtype,
                 const Shape& shape, const Mapper& m) {
    const auto& input = inputNamed(main, name, m);
    if (input.type.dtype != dtype || input.type.shape != shape) {
        m.fail("input " + name + " is " + input.type.text() + ", expected tensor<" + dtype + ", " +
               milShapeText(shape) + ">");
    }
}

void expectStrides(const Mapper& m, const Projection& p, const std::vector<double>& strides,
                   const std::string& role) {
    // Strides that are not stated are accepted; only stated ones can contradict the engine.
    const auto found = m.graph().numbers(m.graph().operations()[p.op], "strides");
    if (!found.empty() && found != strides) m.fail(role + " has other strides than the engine computes");
}

// Maps the program that turns audio samples into mel features: two DFT matrices applied as a
// strided convolution, then the filter bank, then an epsilon added to its outputs.
MelConstants mapMelSpectrogramChecked(const MilFunction& main, const MilBlobStorage& weights,
                               const std::string& file, MappedProgram& report, ComputePool* pool) {
    Mapper m(main, weights, file, pool);
    const auto& g = m.graph();
    expectInput(main, "audio", "fp16", {WhisperGeometry::windowSamples}, m);

    std::vector<const Projection*> dft;
    for (const auto& p : m.projections()) {
        // A DFT of 400 real samples has 400 / 2 + 1 = 201 distinct bins, which gives both the real
        // and the imaginary matrix this shape.
        if (p.constants.weight.shape == Shape{201, 1, 400}) dft.push_back(&p);
    }
    if (dft.size() != 2) m.fail(std::to_string(dft.size()) + " DFT matrices [201, 1, 400], expected two");
    for (const auto* p : dft) {
        expectStrides(m, *p, {160}, "the DFT");
        if (p->constants.bias) m.fail("the DFT has a bias");
    }

    MelConstants c;
    // Both matrices have the same shape, so their order in the program decides: the first is taken
    // as the real part, the second as the imaginary part.
    c.dftReal = dft[0]->constants.weight;
    c.dftImag = dft[1]->constants.weight;
    bool haveFilters = false;
    for (const auto& op : g.operations()) {
        if (op.type != "matmul" && op.type != "linear") continue;
        for (const auto& operand : MilGraph::operandsOf(op)) {
            const auto* constant = g.constant(operand);
            if (!constant) continue;
            auto w = m.weight(*constant);
            // Other constant operands of products are passed over; the shape alone identifies the
            // filter bank, so a second constant of that shape is refused as ambiguous.
            if (!w || w->shape != Shape{WhisperGeometry::melBins, 201}) continue;
            if (haveFilters) m.fail("more than one mel filter bank");
            c.filters = std::move(*w);
            haveFilters = true;
            // The epsilon is read from an add that takes the filter output directly, on whichever
            // side the single number stands.
            for (const auto next : g.consumers(op.output())) {
                const auto& add = g.operations()[next];
                if (add.type != "add") continue;
                for (const char* side : {"x", "y"}) {
                    const auto value = g.numbers(add, side);
                    if (value.size() == 1) c.epsilon = value.front();
                }
            }
        }
    }
    if (!haveFilters) m.fail("no mel filter bank [128, 201]");
    // Written as a negation so that NaN is refused along with zero and negative values.
    if (!(c.epsilon > 0)) m.fail("no epsilon is added to the mel filter outputs");
    m.finish(report);
    return c;
}

// Walks from the mel input through two convolutions to the positions, then through the layers by
// norm. It writes width, heads, layer count and, if still zero, ffnWidth into `geometry` as it
// goes, so an error further on leaves them partly set.
EncoderConstants mapAudioEncoderChecked(const MilFunction& main, const MilBlobStorage& weights,
                                 const std::string& file, WhisperGeometry& geometry,
                                 MappedProgram& report, ComputePool* pool) {
    Mapper m(main, weights, file, pool);
    const auto& g = m.graph();
    using G = WhisperGeometry;
    expectInput(main, "melspectrogram_features", "fp16", {1, G::melBins, 1, G::frames}, m);
    if (main.outputs.size() != 1) m.fail("the encoder has " + std::to_string(main.outputs.size()) + " outputs, expected one");

    EncoderConstants c;
    const auto& conv1 = m.onlyFromSource("melspectrogram_features", "the first convolution");
    const auto& w1 = conv1.constants.weight.shape;
    // The size check comes first because the shape is indexed right after it. The width must be a
    // positive multiple of the head width, or the division into heads would lose a remainder; with
    // heads of 64, a width of 1280 gives 20.
    if (w1.size() != 4 || w1[0] % G::headWidth != 0 || w1[0] <= 0) {
        m.fail("the first convolution (" + conv1.constants.weight.name + ") has the shape " + milShapeText(w1));
    }
    const std::int64_t d = w1[0];
    geometry.width = static_cast<int>(d);
    geometry.heads = static_cast<int>(d / G::headWidth);
    m.expectShape(conv1.constants.weight, {d, G::melBins, 1, 3}, "the first convolution");
    if (!conv1.constants.bias) m.fail("the first convolution has no bias");
    m.expectShape(*conv1.constants.bias, {d}, "the first convolution bias");
    expectStrides(m, conv1, {1, 1}, "the first convolution");
    c.conv1 = conv1.constants;

    const auto& gelu1 = m.geluAfter(conv1.output, "the first convolution");
    const auto& conv2 = m.onlyFromSource(gelu1.output(), "the second convolution");
    m.expectShape(conv2.constants.weight, {d, d, 1, 3}, "the second convolution");
    if (!conv2.constants.bias) m.fail("the second convolution has no bias");
    m.expectShape(*conv2.constants.bias, {d}, "the second convolution bias");
    // Stride 2 on the last axis halves the time resolution, while the first convolution keeps it.
    expectStrides(m, conv2, {1, 2}, "the second convolution");
    c.conv2 = conv2.constants;
    const auto& gelu2 = m.geluAfter(conv2.output, "the second convolution");

    bool havePositions = false;
    // The positional embedding is the stored constant added to the output of the second GELU; the
    // layers are found through their norms, not from here.
    for (const auto index : g.consumers(gelu2.output())) {
        const auto& op = g.operations()[index];
        if (op.type != "add") continue;
        for (const auto& operand : MilGraph::operandsOf(op)) {
            if (operand == gelu2.output()) continue;
            if (const auto* constant = g.constant(operand)) {
                if (auto w = m.weight(*constant)) {
                    c.positions = std::move(*w);
                    havePositions = true;
                }
            }
        }
    }
    if (!havePositions) m.fail("no positional embedding is added after the convolutions");
    m.expectShape(c.positions, {1, d, 1, G::encoderPositions}, "the positional embedding");

    const auto& norms = m.norms();
    // Two norms per layer and a final one make the count odd and at least 3: 65 norms give 32
    // layers, 66 are refused.
    if (norms.size() < 3 || norms.size() % 2 != 1) {
        m.fail(std::to_string(norms.size()) + " layer norms, which no encoder of 2 per layer plus 1 has");
    }
    const auto layers = (norms.size() - 1) / 2;
    geometry.encoderLayers = static_cast<int>(layers);
    for (std::size_t i = 0; i < layers; ++i) {
        const auto role = "encoder layer " + std::to_string(i);
        // Relies on the norms being in program order, attention before MLP within each layer.
        const auto& attentionNorm = norms[2 * i];
        const auto& mlpNorm = norms[2 * i + 1];
        EncoderLayerConstants layer;
        m.expectNorm(attentionNorm, d, role + " attention norm");
        m.expectNorm(mlpNorm, d, role + " MLP norm");
        layer.attentionNorm = attentionNorm.constants;
        layer.mlpNorm = mlpNorm.constants;
        // No other projections are offered, so query, key and value must all read the output of
        // this norm.
        layer.attention = m.attention(m.fromSource(attentionNorm.output), {}, role + " attention");
        for (const auto* p : {&layer.attention.query, &layer.attention.value, &layer.attention.out}) {
            m.expectLinear(*p, d, d, role + " attention projection");
        }
        // Checked apart from the others because the key may lack a bias.
        m.expectLinear(layer.attention.key, d, d, role + " attention key", false);
        const auto& fc1 = m.onlyFromSource(mlpNorm.output, role + " fc1");
        const auto ffn = fc1.constants.weight.shape.at(0);
        // The first layer fixes the width when it is still zero; after that each layer has to
        // match it. A decoder mapped with the same geometry is held to the width of the encoder.
        if (geometry.ffnWidth == 0) geometry.ffnWidth = static_cast<int>(ffn);
        m.expectLinear(fc1.constants, geometry.ffnWidth, d, role + " fc1");
        // The chain is norm, fc1, GELU, fc2: the output of fc1 leads to the GELU, and the output
        // of the GELU to fc2.
        const auto& fc2 = m.onlyFromSource(m.geluAfter(fc1.output, role + " fc1").output(), role + " fc2");
        m.expectLinear(fc2.constants, d, geometry.ffnWidth, role + " fc2");
        layer.fc1 = fc1.constants;
        layer.fc2 = fc2.constants;
        c.layers.push_back(std::move(layer));
    }
    const auto& finalNorm = norms.back();
    m.expectNorm(finalNorm, d, "the final norm");
    // Confirms that the last norm in program order really is the end of the encoder, with nothing
    // but shape changes between it and the output.
    if (g.throughShapes(main.outputs.front()) != finalNorm.output) {
        m.fail("the encoder output is not its final layer norm");
    }
    c.finalNorm = finalNorm.constants;
    m.finish(report);
    return c;
}

// Takes the width from `geometry`, where the encoder mapping puts it. It must not be zero, as the
// cache dimension is divided by it below.
DecoderConstants mapTextDecoderChecked(const MilFunction& main, const MilBlobStorage& weights,
                                const std::string& file, WhisperGeometry& geometry,
                                MappedProgram& report, ComputePool* pool) {
    Mapper m(main, weights, file, pool);
    const auto& g = m.graph();
    using G = WhisperGeometry;
    const std::int64_t d = geometry.width;
    expectInput(main, "input_ids", "int32", {1}, m);
    expectInput(main, "cache_length", "int32", {1}, m);
    expectInput(main, "encoder_output_embeds", "fp16", {1, d, 1, G::encoderPositions}, m);
    const auto& keyCache = inputNamed(main, "key_cache", m).type.shape;
    // The cache holds the layers side by side in its second dimension, so that has to be a
    // multiple of the width: 5120 at a width of 1280 means 4 layers.
    if (keyCache.size() != 4 || keyCache[3] != G::cachePositions || keyCache[1] % d != 0) {
        m.fail("input key_cache has the shape " + milShapeText(keyCache) + ", which fits no cache of " +
               std::to_string(G::cachePositions) + " positions of width " + std::to_string(d));
    }
    geometry.decoderLayers = static_cast<int>(keyCache[1] / d);

    DecoderConstants c;
    bool haveTokens = false;
    bool havePositions = false;
    for (const auto& op : g.operations()) {
        // Both embeddings are table lookups and are told apart by what indexes them: the token id
        // or the current cache length, which serves as the position. Gathers with another index or
        // from a table that is not stored are ignored.
        if (op.type != "gather") continue;
        const auto indices = g.throughShapes(op.variable("indices"));
        auto table = m.weightOf(op.variable("x"));
        if (!table) continue;
        if (indices == "input_ids") {
            c.tokens = std::move(*table);
            haveTokens = true;
        } else if (indices == "cache_length") {
            c.positions = std::move(*table);
            havePositions = true;
        }
    }
    if (!haveTokens) m.fail("no token embedding is gathered by input_ids");
    if (!havePositions) m.fail("no positional embedding is gathered by cache_length");
    m.expectShape(c.tokens, {G::vocabulary, d}, "the token embedding");
    m.expectShape(c.positions, {G::cachePositions, d}, "the positional embedding");

    const auto& norms = m.norms();
    const auto layers = static_cast<std::size_t>(geometry.decoderLayers);
    // The layer count comes from the cache shape and is confirmed here by three norms per layer
    // plus the final one, 13 for 4 layers. This also keeps the indexing below within range.
    if (norms.size() != 3 * layers + 1) {
        m.fail(std::to_string(norms.size()) + " layer norms, expected " + std::to_string(3 * layers + 1) +
               " for " + std::to_string(layers) + " layers");
    }
    // Read once for the whole stack, since the keys and values of each layer's cross-attention
    // project the same encoder output. attention() picks out the pair that meets the query of the
    // layer at hand.
    const auto fromEncoder = m.fromSource("encoder_output_embeds");
    for (std::size_t i = 0; i < layers; ++i) {
        const auto role = "decoder layer " + std::to_string(i);
        DecoderLayerConstants layer;
        const auto& selfNorm = norms[3 * i];
        const auto& crossNorm = norms[3 * i + 1];
        const auto& mlpNorm = norms[3 * i + 2];
        m.expectNorm(selfNorm, d, role + " self-attention norm");
        m.expectNorm(crossNorm, d, role + " cross-attention norm");
        m.expectNorm(mlpNorm, d, role + " MLP norm");
        layer.selfAttentionNorm = selfNorm.constants;
        layer.crossAttentionNorm = crossNorm.constants;
        layer.mlpNorm = mlpNorm.constants;
        layer.selfAttention = m.attention(m.fromSource(selfNorm.output), {}, role + " self-attention");
        // The query comes from the norm of this layer, the key and value from the encoder output.
        layer.crossAttention = m.attention(m.fromSource(crossNorm.output), fromEncoder, role + " cross-attention");
        for (const auto* a : {&layer.selfAttention, &layer.crossAttention}) {
            for (const auto* p : {&a->query, &a->value, &a->out}) m.expectLinear(*p, d, d, role + " attention projection");
            m.expectLinear(a->key, d, d, role + " attention key", false);
        }
        const auto& fc1 = m.onlyFromSource(mlpNorm.output, role + " fc1");
        if (geometry.ffnWidth == 0) geometry.ffnWidth = static_cast<int>(fc1.constants.weight.shape.at(0));
        m.expectLinear(fc1.constants, geometry.ffnWidth, d, role + " fc1");
        const auto& fc2 = m.onlyFromSource(m.geluAfter(fc1.output, role + " fc1").output(), role + " fc2");
        m.expectLinear(fc2.constants, d, geometry.ffnWidth, role + " fc2");
        layer.fc1 = fc1.constants;
        layer.fc2 = fc2.constants;
        c.layers.push_back(std::move(layer));
    }
    const auto& finalNorm = norms.back();
    m.expectNorm(finalNorm, d, "the final norm");
    c.finalNorm = finalNorm.constants;

    // The logits: a product of the final norm with the token embedding.
    bool haveLogits = false;
    for (const auto& p : m.projections()) {
        if (p.source != finalNorm.output) continue;
        // Compares the place in the weights file rather than the values: the logits must share the
        // very blob of the token embedding, so a separate copy with equal contents is refused.
        if (p.constants.weight.blob.metadataOffset != c.tokens.blob.metadataOffset) {
            m.fail("the logits (" + p.constants.weight.name + ") do not use the token embedding");
        }
        // The bias is optional; when there is one it needs an element for each vocabulary entry.
        if (p.constants.bias) {
            m.expectShape(*p.constants.bias, {G::vocabulary}, "the logits bias");
            c.logitsBias = p.constants.bias;
        }
        haveLogits = true;
    }
    if (!haveLogits) m.fail("no logits are computed from the final norm");
    m.finish(report);
    return c;
}

}  // namespace

// The three entry points run the checked mappings inside readingFile, so that errors carry the
// file name and this engine's type.
MelConstants mapMelSpectrogram(const MilFunction& main, const MilBlobStorage& weights, const std::string& file,
                               MappedProgram& report, ComputePool* pool) {
    return readingFile(file, [&] { return mapMelSpectrogramChecked(main, weights, file, report, pool); });
}

// Run this before mapTextDecoder with the same geometry, which carries the width over to it.
EncoderConstants mapAudioEncoder(const MilFunction& main, const MilBlobStorage& weights, const std::string& file,
                                 WhisperGeometry& geometry, MappedProgram& report, ComputePool* pool) {
    return readingFile(file, [&] { return mapAudioEncoderChecked(main, weights, file, geometry, report, pool); });
}

DecoderConstants mapTextDecoder(const MilFunction& main, const MilBlobStorage& weights, const std::string& file,
                                WhisperGeometry& geometry, MappedProgram& report, ComputePool* pool) {
    return readingFile(file, [&] { return mapTextDecoderChecked(main, weights, file, geometry, report, pool); });
}

}  // namespace lark::engines::whisper
