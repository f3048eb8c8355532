/*
 * Indexes a function's operations by the variables they write and read, then answers data-flow
 * questions by walking that index, backward through producers or forward through consumers. The
 * constructor builds the maps and the const methods only read them. The function is held by
 * reference and results are indices into its operation list or pointers to its elements, so it
 * must outlive the graph and its list must stay unchanged. Constant look-ups first skip shape-only
 * operations, while the searches for products and softmaxes cross a wider set and remember visited
 * operations.
 */
#include "engines/whisper/MilGraph.hpp"

#include <deque>

namespace lark::engines::whisper {

namespace {

// throughShapes follows only operand `x` of these, so a type belongs here only if its values all
// come from `x`.
const std::set<std::string, std::less<>> shapeOnly{"reshape", "transpose", "squeeze", "expand_dims",
                                                   "cast", "identity"};
// Holds all of shapeOnly plus slicing, joining and element-wise types. A type found neither here
// nor among the ones a walk looks for is a dead end: the walk neither reports it nor goes past it.
const std::set<std::string, std::less<>> passThrough{
    "reshape", "transpose", "squeeze",  "expand_dims", "cast", "identity", "split", "slice_by_index",
    "slice_by_size", "concat", "mul", "add", "sub", "real_div", "tile"};
const std::set<std::string, std::less<>> products{"matmul", "einsum"};

}  // namespace

// If two operations write one name, the later one becomes its producer. A consumer is listed once
// per read, so a `mul` of `a` by `a` appears twice under `a`; the forward walks filter such
// repeats with their `seen` sets.
MilGraph::MilGraph(const MilFunction& function) : function_(function) {
    for (const auto& input : function.inputs) inputs_.insert(input.name);
    for (std::size_t i = 0; i < function.operations.size(); ++i) {
        const auto& op = function.operations[i];
        for (const auto& output : op.outputs) producers_[output.name] = i;
        for (const auto& operand : operandsOf(op)) consumers_[operand].push_back(i);
    }
}

std::optional<std::size_t> MilGraph::producer(const std::string& variable) const {
    const auto found = producers_.find(variable);
    if (found == producers_.end()) return std::nullopt;
    return found->second;
}

const std::vector<std::size_t>& MilGraph::consumers(const std::string& variable) const {
    // Static, so that the reference returned for an unread or unknown name stays valid after the
    // call.
    static const std::vector<std::size_t> none;
    const auto found = consumers_.find(variable);
    return found == consumers_.end() ? none : found->second;
}

bool MilGraph::isInput(const std::string& variable) const { return inputs_.contains(variable); }

std::vector<std::string> MilGraph::operandsOf(const MilOperation& op) {
    std::vector<std::string> operands;
    for (const auto& argument : op.arguments) {
        for (const auto& value : argument.values) {
            // An inline literal has an empty variable name and is no operand.
            if (!value.variable.empty()) operands.push_back(value.variable);
        }
    }
    return operands;
}

// For a `const` c, a `cast` of c named d and a `reshape` of d named r, the call on r steps to d,
// then to c, and stops because `const` is not shape-only. A variable with no producer comes back
// unchanged.
std::string MilGraph::throughShapes(const std::string& variable) const {
    std::string current = variable;
    // Bounds the walk even if the names form a cycle; after 64 steps the variable reached so far
    // is returned.
    for (int guard = 0; guard < 64; ++guard) {
        const auto index = producer(current);
        if (!index) break;
        const auto& op = operations()[*index];
        if (!shapeOnly.contains(op.type)) break;
        const auto x = op.variable("x");
        if (x.empty()) break;
        current = x;
    }
    return current;
}

namespace {

bool constantOperation(const MilOperation& op) { return op.type == "const" || op.type.rfind("constexpr_", 0) == 0; }

}  // namespace

// For a sum the `add` itself is returned, not either part, so a caller has to look at the type
// before reading a value from the result.
const MilOperation* MilGraph::constant(const std::string& variable) const {
    const auto index = producer(throughShapes(variable));
    if (!index) return nullptr;
    const auto& op = operations()[*index];
    if (constantOperation(op)) return &op;
    if (op.type != "add") return nullptr;
    // the sum of two constants (a compressed tensor and its outliers): one level, never deeper
    for (const char* side : {"x", "y"}) {
        // A side that is missing or inline gives an empty name, which has no producer, so the sum
        // does not count as constant.
        const auto part = producer(throughShapes(op.variable(side)));
        if (!part || !constantOperation(operations()[*part])) return nullptr;
    }
    return &op;
}

// An inline literal is read directly, anything else through constant(). The result is also empty
// for an argument of several values and for a constant whose data is a BLOBFILE, as the parser
// keeps just the reference; callers must check the size before taking an element.
std::vector<double> MilGraph::numbers(const MilOperation& op, std::string_view argument) const {
    const auto* a = op.argument(argument);
    if (!a || a->values.size() != 1) return {};
    const auto& value = a->values.front();
    if (value.literal) return value.literal->numbers;
    const auto* c = constant(value.variable);
    if (!c) return {};
    const auto* val = c->attribute("val");
    return val ? val->numbers : std::vector<double>{};
}

std::vector<std::string> MilGraph::strings(const MilOperation& op, std::string_view argument) const {
    const auto* a = op.argument(argument);
    if (!a || a->values.size() != 1) return {};
    const auto& value = a->values.front();
    if (value.literal) return value.literal->strings;
    const auto* c = constant(value.variable);
    if (!c) return {};
    const auto* val = c->attribute("val");
    return val ? val->strings : std::vector<std::string>{};
}

template <typename Stop>
bool MilGraph::walkForward(const std::string& variable, Stop stop, bool untilFirst) const {
    std::set<std::size_t> seen;
    std::deque<std::string> todo{variable};
    while (!todo.empty()) {
        const auto current = todo.front();
        todo.pop_front();
        for (const auto index : consumers(current)) {
            // Marked before it is tested, so an operation reached along two branches that rejoin
            // is tested and expanded once, and a cycle ends.
            if (!seen.insert(index).second) continue;
            const auto& op = operations()[index];
            if (stop(index, op)) {
                if (untilFirst) return true;
            } else if (passThrough.contains(op.type)) {
                for (const auto& output : op.outputs) todo.push_back(output.name);
            }
        }
    }
    return false;
}

std::set<std::size_t> MilGraph::firstProducts(const std::string& variable) const {
    std::set<std::size_t> found;
    // With untilFirst false the walk goes on along the other branches after a hit, but never past
    // the product itself; a product behind another one is not found by that path.
    walkForward(variable, [&](std::size_t index, const MilOperation& op) {
        if (!products.contains(op.type)) return false;
        found.insert(index);
        return true;
    }, false);
    return found;
}

std::set<std::size_t> MilGraph::productsBefore(const std::string& variable) const {
    std::set<std::size_t> found;
    std::set<std::size_t> seen;
    std::deque<std::string> todo{variable};
    while (!todo.empty()) {
        const auto index = producer(todo.front());
        todo.pop_front();
        if (!index || !seen.insert(*index).second) continue;
        const auto& op = operations()[*index];
        if (products.contains(op.type)) {
            found.insert(*index);
        } else if (passThrough.contains(op.type)) {
            // Backward, every operand is followed, so both sides of an `add` or all parts of a
            // `concat` are searched.
            for (const auto& operand : operandsOf(op)) todo.push_back(operand);
        }
    }
    return found;
}

bool MilGraph::reachesSoftmax(const std::string& variable) const {
    return walkForward(variable, [](std::size_t, const MilOperation& op) {
        return op.type == "softmax";
    }, true);
}

bool MilGraph::fedBySoftmax(const MilOperation& op) const {
    for (const auto& operand : operandsOf(op)) {
        const auto index = producer(throughShapes(operand));
        if (index && operations()[*index].type == "softmax") return true;
    }
    return false;
}

namespace {

// The scalar a `mul` multiplies by or a `real_div` divides by, when its other operand is a
// scalar constant.
std::optional<double> scalarFactor(const MilGraph& graph, const MilOperation& op,
                                   const std::string& from) {
    if (op.type != "mul" && op.type != "real_div") return std::nullopt;
    // A scalar on either side of a `mul` scales the other side.
    for (const char* side : {"x", "y"}) {
        const auto* a = op.argument(side);
        // Skips the operand the walk arrived by, leaving the other one as the candidate factor.
        if (!a || a->values.size() != 1 || a->values.front().variable == from) continue;
        const auto values = graph.numbers(op, side);
        if (values.size() != 1) continue;
        if (op.type == "mul") return values.front();
        // Only a divisor scales the walked value: x / 4 gives 0.25, whereas 4 / x is not a
        // multiple of x and yields no factor.
        if (std::string_view(side) == "y") return 1.0 / values.front();
    }
    return std::nullopt;
}

}  // namespace

// A `mul` by 0.5 followed by a `real_div` by 4 gives 1.0 · 0.5 · 0.25 = 0.125.
double MilGraph::scaleForward(const std::string& variable) const {
    double scale = 1.0;
    std::set<std::size_t> seen;
    std::deque<std::string> todo{variable};
    while (!todo.empty()) {
        const auto current = todo.front();
        todo.pop_front();
        for (const auto index : consumers(current)) {
            // Keeps a factor from being applied twice when its operation is reached by two paths.
            if (!seen.insert(index).second) continue;
            const auto& op = operations()[index];
            // Products and softmaxes are not in passThrough, so factors behind them are left out.
            if (!passThrough.contains(op.type)) continue;
            if (const auto factor = scalarFactor(*this, op, current)) scale *= *factor;
            for (const auto& output : op.outputs) todo.push_back(output.name);
        }
    }
    return scale;
}

}  // namespace lark::engines::whisper
