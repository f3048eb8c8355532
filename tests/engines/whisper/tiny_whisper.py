#!/usr/bin/python3
"""Tiny Whisper models in the installed Core ML folder layout, and an independent reference.

Run with Debian's /usr/bin/python3 (numpy, torch).

  tiny_whisper.py write DIR [--seed N] [--phrase ID,ID,...] [--geometry tiny|turbo]
                           [--palettise none|dense|compressed]
      Writes DIR/MelSpectrogram.mlmodelc, DIR/AudioEncoder.mlmodelc, DIR/TextDecoder.mlmodelc
      (model.mil in the iOS16 syntax, weights/weight.bin as MILBlob v2 storage) and
      DIR/reference.json, which records where each parameter of the original Whisper model lies.
      With --phrase the decoder ignores the audio and always says the given tokens.
      --palettise: a few weights (COMPRESSED below) take the values of their palettised form;
      "dense" stores them as plain fp16, "compressed" as the compact variant does: look-up tables
      (constexpr_lut_to_dense, 4 and 6 bits, one table or one per group of rows), sparse tensors
      (constexpr_sparse_to_dense, the mask in bytes or as a uint1 tensor) and a table plus sparse
      outliers (their add). Each such tensor's
      values are also written to DIR/expected/<role>.f16, and reference.json names that file.
  tiny_whisper.py tokenizer DIR [--say TEXT]
      Writes DIR/tokenizer.json and DIR/tokenizer_config.json: a byte-level BPE in the Whisper
      layout (text tokens below 50257, the special and timestamp tokens from 50257 to 51865) that
      holds the pieces of TEXT. `write ... --say TEXT` makes the decoder say TEXT in those tokens.
  tiny_whisper.py mel DIR AUDIO.f32 OUT.f32          log-mel [128, 3000] through torch.stft
  tiny_whisper.py mel-blobs DIR AUDIO.f32 OUT.f32    the same through the model's own fp16 DFT
                                                      matrices, in float64 (what the engine must
                                                      reproduce closely; torch.stft differs by the
                                                      fp16 rounding of those matrices)
  tiny_whisper.py encode DIR MEL.f32 OUT.f32         encoder output [1500, d] (or [frames / 2, d])
  tiny_whisper.py decode DIR ENC.f32 OUT.f32 ID...   logits [len(ids), vocab], all at once
  tiny_whisper.py zlib TEXT...                        compression ratio of each text, one a line

The reference reads the weights with its own blob reader and computes Whisper in its original
formulation (Linear [out, in], sequence-major activations, standard layer norm and multi-head
attention, positional tables as [positions, d]); it shares nothing with the engine but the
files.
"""

import json
import math
import os
import struct
import sys
import zlib

import numpy as np

N_MELS, N_FRAMES, N_POSITIONS, N_CACHE, N_VOCAB = 128, 3000, 1500, 448, 51866
HEAD_DIM = 64
GEOMETRIES = {
    "tiny": dict(d=128, enc_layers=2, dec_layers=2, ffn=256),
    "turbo": dict(d=1280, enc_layers=32, dec_layers=4, ffn=5120),
}

# --------------------------------------------------------------------------------------------
# MILBlob v2 storage and the MIL text


class BlobWriter:
    """The layout coremltools writes: header, then per blob 64-byte metadata at the next 64-byte
    boundary and the data right after it; nothing after the last blob."""

    def __init__(self, path):
        self.f = open(path, "wb")
        self.count = 0
        self.f.write(struct.pack("<II", 0, 2) + bytes(56))

    def add(self, array, dtype_code=1, padding_bits=0):
        data = np.ascontiguousarray(array).tobytes()
        end = self.f.tell()
        start = (end + 63) // 64 * 64
        self.f.write(bytes(start - end))
        self.f.write(struct.pack("<IIQQQ", 0xDEADBEEF, dtype_code, len(data), start + 64, padding_bits))
        self.f.write(bytes(64 - 32))
        self.f.write(data)
        self.count += 1
        here = self.f.tell()
        self.f.seek(0)
        self.f.write(struct.pack("<I", self.count))
        self.f.seek(here)
        return start

    def close(self):
        self.f.close()


def read_blob(path, offset):
    """The reference's own reader: the metadata at `offset`, then its data."""
    with open(path, "rb") as f:
        f.seek(offset)
        sentinel, dtype, size, data_offset = struct.unpack("<IIQQ", f.read(24))
        assert sentinel == 0xDEADBEEF and dtype == 1, (path, offset)
        f.seek(data_offset)
        return np.frombuffer(f.read(size), dtype=np.float16)


def mil_type(dtype, shape):
    return "tensor<%s, [%s]>" % (dtype, ", ".join(str(s) for s in shape))


def literal(dtype, value, shape=None):
    if isinstance(value, str):
        return 'tensor<string, []>("%s")' % value
    if isinstance(value, bool):
        return "tensor<bool, []>(%s)" % ("true" if value else "false")
    if isinstance(value, (list, tuple)):
        return "%s([%s])" % (mil_type(dtype, [len(value)]), ", ".join(fmt_number(dtype, v) for v in value))
    return "%s(%s)" % (mil_type(dtype, []), fmt_number(dtype, value))


def fmt_number(dtype, v):
    if dtype.startswith("fp"):
        return float(v).hex() if v not in (0.0, 1.0) else repr(float(v))  # hex floats as coremltools writes them
    return str(int(v))


class Program:
    def __init__(self, weights_path, name_style, palettise="none"):
        self.lines = []
        self.blobs = BlobWriter(weights_path)
        self.counter = 0
        self.name_style = name_style
        self.palettise = palettise
        self.directory = os.path.dirname(os.path.dirname(os.path.dirname(weights_path)))

    def const_packed(self, name, dtype, shape, data, dtype_code, padding_bits=0):
        """A const whose blob holds packed integers (uint8 bytes, or uint1..uint6 elements)."""
        offset = self.blobs.add(np.asarray(data, dtype=np.uint8), dtype_code, padding_bits)
        t = mil_type(dtype, shape)
        self.lines.append(
            '            %s %s = const()[name = tensor<string, []>("%s"), val = %s(BLOBFILE(path = '
            'tensor<string, []>("@model_path/weights/weight.bin"), offset = tensor<uint64, []>(%d)))];'
            % (t, name, name, t, offset))
        return name

    def fresh(self, stem="var"):
        self.counter += 1
        return "%s_%d" % (stem, self.counter)

    def emit(self, outputs, op, args, name=None):
        """outputs: [(type, name)], args: [(argname, value-text)]"""
        out_text = ", ".join("%s %s" % (t, n) for t, n in outputs)
        arg_text = ", ".join("%s = %s" % (k, v) for k, v in args)
        self.lines.append('            %s = %s(%s)[name = tensor<string, []>("%s")];'
                          % (out_text, op, arg_text, name or outputs[0][1]))

    def const_blob(self, name, array):
        array = np.asarray(array, dtype=np.float16)
        offset = self.blobs.add(array)
        t = mil_type("fp16", array.shape)
        self.lines.append(
            '            %s %s = const()[name = tensor<string, []>("%s"), val = %s(BLOBFILE(path = '
            'tensor<string, []>("@model_path/weights/weight.bin"), offset = tensor<uint64, []>(%d)))];'
            % (t, name, name, t, offset))
        return name, offset

    def const(self, dtype, value, name=None):
        name = name or self.fresh("const")
        shape = [len(value)] if isinstance(value, (list, tuple)) else []
        dt = "string" if isinstance(value, str) else "bool" if isinstance(value, bool) else dtype
        self.lines.append('            %s %s = const()[name = tensor<string, []>("%s"), val = %s];'
                          % (mil_type(dt, shape), name, name, literal(dtype, value)))
        return name

    def op(self, op, dtype, shape, args, stem="var"):
        name = self.fresh(stem)
        self.emit([(mil_type(dtype, shape), name)], op, args)
        return name

    def write(self, path, inputs, outputs):
        self.blobs.close()
        with open(path, "w") as f:
            f.write("program(1.0)\n")
            f.write('[buildInfo = dict<tensor<string, []>, tensor<string, []>>({{"coremlc-component-MIL", '
                    '"3304.5.2"}, {"coremlc-version", "3304.6.2"}, {"coremltools-component-torch", '
                    '"2.2.2"}, {"coremltools-source-dialect", "TorchScript"}, {"coremltools-version", "7.2"}})]\n')
            f.write("{\n    func main<ios16>(%s) {\n" % ", ".join("%s %s" % (t, n) for t, n in inputs))
            f.write("\n".join(self.lines) + "\n")
            f.write("        } -> (%s);\n}\n" % ", ".join(outputs))


# --------------------------------------------------------------------------------------------
# compressed weights, as the compact variant stores them

# role -> (kind, bits, groups of rows)
COMPRESSED = {
    "encoder.blocks.0.attn.query.weight": ("table", 4, 1),
    "encoder.blocks.0.mlp.0.weight": ("table", 6, 1),
    "encoder.blocks.1.mlp.2.weight": ("grouped", 4, 4),
    "decoder.blocks.0.attn.value.weight": ("outliers", 4, 1),
    "decoder.blocks.0.cross_attn.key.weight": ("table", 4, 1),
    "decoder.blocks.1.mlp.0.weight": ("sparse", 0, 1),
    "encoder.blocks.1.attn.value.weight": ("sparse-ios18", 0, 1),
}


def nearest(values, table):
    """The index of the entry of the sorted table nearest to each value."""
    middles = (table[1:].astype(np.float32) + table[:-1].astype(np.float32)) / 2
    return np.searchsorted(middles, values.astype(np.float32)).astype(np.uint32)


def pack_bits(indices, bits):
    """n-bit indices packed least significant bit first, ceil(n * count / 8) bytes."""
    flags = ((indices.astype(np.uint32)[:, None] >> np.arange(bits, dtype=np.uint32)) & 1).astype(np.uint8)
    return np.packbits(flags.ravel(), bitorder="little")


def compress(w, plan):
    """The palettised values of w (fp16, w's shape) and the parts that store them."""
    kind, bits, groups = plan
    flat = w.astype(np.float32).ravel()
    if kind.startswith("sparse"):  # half the weights, the smallest, pruned to zero
        keep = np.abs(flat) >= np.median(np.abs(flat))
        values = np.where(keep, flat, 0).astype(np.float16)
        return values.reshape(w.shape), {"mask": keep, "nonzero": values[keep]}
    if kind == "outliers":  # the largest 2% exact, the rest through a table with a zero entry
        outlier = np.abs(flat) >= np.quantile(np.abs(flat), 0.98)
        base = np.where(outlier, 0, flat)
        table = np.unique(np.concatenate([np.linspace(base.min(), base.max(), (1 << bits) - 1), [0.0]]).astype(np.float16))
        table = np.pad(table, (0, (1 << bits) - len(table)), mode="edge")
        indices = nearest(base, table)
        indices[outlier] = int(np.where(table == 0)[0][0])
        values = (table[indices].astype(np.float32) + np.where(outlier, flat, 0)).astype(np.float16)
        sparse = {"mask": outlier, "nonzero": flat[outlier].astype(np.float16)}
        return values.reshape(w.shape), {"table": table, "indices": indices, "sparse": sparse}
    rows = w.shape[0]
    per = flat.reshape(groups, -1)
    tables, indices = [], []
    for g in range(groups):
        table = np.linspace(per[g].min(), per[g].max(), 1 << bits).astype(np.float16)
        tables.append(table)
        indices.append(nearest(per[g], table))
    tables, indices = np.stack(tables), np.concatenate(indices)
    values = np.concatenate([tables[g][indices.reshape(groups, -1)[g]] for g in range(groups)]).astype(np.float16)
    assert rows % groups == 0
    return values.reshape(w.shape), {"tables": tables, "indices": indices}


UINT_CODES = {1: 9, 2: 10, 3: 12, 4: 11, 6: 13, 8: 3}


def emit_sparse(p, name, shape, sparse):
    mask = pack_bits(sparse["mask"].astype(np.uint32), 1)
    m = p.const_packed(name + "_mask", "uint8", [len(mask)], mask, 3)
    v, _ = p.const_blob(name + "_nonzero_data", sparse["nonzero"])
    p.emit([(mil_type("fp16", shape), name)], "constexpr_sparse_to_dense",
           [("mask", m), ("nonzero_data", v), ("shape", p.const("uint32", list(shape)))])
    return name


def emit_table(p, name, shape, table, indices, bits):
    packed = pack_bits(indices, bits)
    i = p.const_packed(name + "_indices", "uint8", [len(packed)], packed, 3)
    t, _ = p.const_blob(name + "_lut", table)
    p.emit([(mil_type("fp16", shape), name)], "constexpr_lut_to_dense",
           [("indices", i), ("lut", t), ("shape", p.const("uint32", list(shape)))])
    return name


def emit_compressed(p, name, shape, plan, parts):
    kind, bits, groups = plan
    shape = list(shape)
    if kind == "sparse":
        return emit_sparse(p, name, shape, parts)
    if kind == "sparse-ios18":  # the mask a uint1 tensor of the weight's shape
        count = int(np.prod(shape))
        mask = pack_bits(parts["mask"].astype(np.uint32), 1)
        m = p.const_packed(name + "_mask", "uint1", shape, mask, UINT_CODES[1], (-count) % 8)
        v, _ = p.const_blob(name + "_nonzero_data", parts["nonzero"])
        p.emit([(mil_type("fp16", shape), name)], "constexpr_sparse_to_dense", [("mask", m), ("nonzero_data", v)])
        return name
    if kind == "outliers":
        lut = emit_table(p, name + "_palettized", shape, parts["table"], parts["indices"], bits)
        outliers = emit_sparse(p, name + "_outliers", shape, parts["sparse"])
        p.emit([(mil_type("fp16", shape), name)], "add", [("x", lut), ("y", outliers)])
        return name
    if kind == "table":
        return emit_table(p, name, shape, parts["tables"][0], parts["indices"], bits)
    # the iOS18 form: indices of the tensor's shape, one table per group of rows
    count = int(np.prod(shape))
    packed = pack_bits(parts["indices"], bits)
    i = p.const_packed(name + "_indices", "uint%d" % bits, shape, packed, UINT_CODES[bits], (-bits * count) % 8)
    t, _ = p.const_blob(name + "_lut", parts["tables"].reshape([groups] + [1] * (len(shape) - 1) + [1 << bits, 1]))
    p.emit([(mil_type("fp16", shape), name)], "constexpr_lut_to_dense", [("indices", i), ("lut", t)])
    return name


# --------------------------------------------------------------------------------------------
# building blocks of the converted graphs (channel-major [1, C, 1, T])


class Graph:
    def __init__(self, program, manifest, file):
        self.p = program
        self.manifest = manifest
        self.file = file
        self.conv_args = {}

    def record(self, role, offset, shape):
        self.manifest[role] = {"file": self.file, "offset": offset, "shape": list(shape)}

    def weight(self, role, name, array, original_shape=None):
        plan = COMPRESSED.get(role)
        if plan and self.p.palettise != "none":
            values, parts = compress(np.asarray(array, np.float16), plan)
            if self.p.palettise == "compressed":
                n = emit_compressed(self.p, name, values.shape, plan, parts)
                dense = os.path.join("expected", role + ".f16")
                os.makedirs(os.path.join(self.p.directory, "expected"), exist_ok=True)
                values.tofile(os.path.join(self.p.directory, dense))
                self.manifest[role] = {"file": self.file, "dense": dense, "shape": list(original_shape or array.shape)}
                return n
            array = values
        n, off = self.p.const_blob(name, array)
        self.record(role, off, original_shape or array.shape)
        return n

    def conv_consts(self, stride=1, pad=0):
        key = (stride, pad)
        if key not in self.conv_args:
            c = self.p.const
            self.conv_args[key] = [("dilations", c("int32", [1, 1])), ("groups", c("int32", 1)),
                                   ("pad", c("int32", [0, 0, pad, pad])), ("pad_type", c("string", "custom")),
                                   ("strides", c("int32", [1, stride]))]
        return self.conv_args[key]

    def conv(self, x, weight, bias, out_channels, length, stride=1, pad=0):
        args = [] if bias is None else [("bias", bias)]
        args += self.conv_consts(stride, pad) + [("weight", weight), ("x", x)]
        return self.p.op("conv", "fp16", [1, out_channels, 1, length], args, "hidden_states")

    def linear(self, prefix, x, w, b, length, bias=True, role=None, transpose_rows=False):
        """A Linear [out, in] as conv with weight [out, in, 1, 1]."""
        out_ch = w.shape[0]
        weight = self.weight(role + ".weight", prefix + "_weight_to_fp16", w.reshape(out_ch, -1, 1, 1), w.shape)
        bias_name = None
        if bias:
            bias_name = self.weight(role + ".bias", prefix + "_bias_to_fp16", b)
        return self.conv(x, weight, bias_name, out_ch, length)

    def layer_norm_decomposed(self, x, gamma, beta, d, length, role):
        p = self.p
        shape = [1, d, 1, length]
        axes = p.const("int32", [1])
        keep = p.const("bool", True)
        mean = p.op("reduce_mean", "fp16", [1, 1, 1, length], [("axes", axes), ("keep_dims", keep), ("x", x)])
        zero_mean = p.op("sub", "fp16", shape, [("x", x), ("y", mean)])
        sq = p.op("mul", "fp16", shape, [("x", zero_mean), ("y", zero_mean)])
        var = p.op("reduce_mean", "fp16", [1, 1, 1, length], [("axes", axes), ("keep_dims", keep), ("x", sq)])
        eps = p.const("fp16", 1e-5)
        var_eps = p.op("add", "fp16", [1, 1, 1, length], [("x", var), ("y", eps)])
        denom = p.op("rsqrt", "fp16", [1, 1, 1, length], [("x", var_eps)])
        normed = p.op("mul", "fp16", shape, [("x", zero_mean), ("y", denom)])
        g = self.weight(role + ".weight", p.fresh("var") + "_to_fp16", gamma.reshape(1, d, 1, 1), [d])
        scaled = p.op("mul", "fp16", shape, [("x", normed), ("y", g)])
        b = self.weight(role + ".bias", p.fresh("var") + "_to_fp16", beta.reshape(1, d, 1, 1), [d])
        return p.op("add", "fp16", shape, [("x", scaled), ("y", b)], "inputs")

    def layer_norm_op(self, x, gamma, beta, d, length, role):
        p = self.p
        g = self.weight(role + ".weight", p.fresh("var") + "_to_fp16", gamma.reshape(1, d, 1, 1), [d])
        b = self.weight(role + ".bias", p.fresh("var") + "_to_fp16", beta.reshape(1, d, 1, 1), [d])
        return p.op("layer_norm", "fp16", [1, d, 1, length],
                    [("axes", p.const("int32", [1])), ("beta", b), ("epsilon", p.const("fp16", 1e-5)),
                     ("gamma", g), ("x", x)], "inputs")

    def gelu(self, x, shape):
        return self.p.op("gelu", "fp16", shape, [("mode", self.p.const("string", "EXACT")), ("x", x)])


def split_heads_attention(g, q, k, v, d, tq, tk, mask=None):
    """Query-split attention as the converted encoder writes it: one score and one value product
    per head, the heads concatenated on the channel axis."""
    p = g.p
    heads = d // HEAD_DIM
    scale = p.const("fp16", HEAD_DIM ** -0.5)
    qs = p.op("mul", "fp16", [1, d, 1, tq], [("x", q), ("y", scale)])
    axis1 = p.const("int32", 1)
    splits = p.const("int32", heads)

    def split(x, shape):
        names = [p.fresh("split") for _ in range(heads)]
        p.emit([(mil_type("fp16", shape), n) for n in names], "split",
               [("axis", axis1), ("num_splits", splits), ("x", x)])
        return names

    qh = split(qs, [1, HEAD_DIM, 1, tq])
    kh = split(k, [1, HEAD_DIM, 1, tk])
    vh = split(v, [1, HEAD_DIM, 1, tk])
    perm = p.const("int32", [0, 3, 2, 1])
    outs = []
    for h in range(heads):
        kt = p.op("transpose", "fp16", [1, tk, 1, HEAD_DIM], [("perm", perm), ("x", kh[h])])
        kt2 = p.op("reshape", "fp16", [tk, HEAD_DIM], [("shape", p.const("int32", [tk, HEAD_DIM])), ("x", kt)])
        q2 = p.op("reshape", "fp16", [HEAD_DIM, tq], [("shape", p.const("int32", [HEAD_DIM, tq])), ("x", qh[h])])
        s = p.op("matmul", "fp16", [tk, tq], [("transpose_x", p.const("bool", False)),
                                              ("transpose_y", p.const("bool", False)), ("x", kt2), ("y", q2)])
        if mask is not None:
            s = p.op("add", "fp16", [tk, tq], [("x", s), ("y", mask)])
        w = p.op("softmax", "fp16", [tk, tq], [("axis", p.const("int32", 0)), ("x", s)])
        v2 = p.op("reshape", "fp16", [HEAD_DIM, tk], [("shape", p.const("int32", [HEAD_DIM, tk])), ("x", vh[h])])
        a = p.op("matmul", "fp16", [HEAD_DIM, tq], [("transpose_x", p.const("bool", False)),
                                                    ("transpose_y", p.const("bool", False)), ("x", v2), ("y", w)])
        outs.append(p.op("reshape", "fp16", [1, HEAD_DIM, 1, tq],
                         [("shape", p.const("int32", [1, HEAD_DIM, 1, tq])), ("x", a)]))
    return p.op("concat", "fp16", [1, d, 1, tq], [("axis", axis1), ("interleave", p.const("bool", False)),
                                                   ("values", "(%s)" % ", ".join(outs))]), w


def concat_heads_attention(g, q, k, v, d, tk, mask=None):
    """Single-query attention as the converted decoder writes it: all heads in one product."""
    p = g.p
    heads = d // HEAD_DIM
    qs = p.op("mul", "fp16", [1, d, 1, 1], [("x", q), ("y", p.const("fp16", HEAD_DIM ** -0.5))])
    q4 = p.op("reshape", "fp16", [1, heads, HEAD_DIM, 1], [("shape", p.const("int32", [1, heads, HEAD_DIM, 1])), ("x", qs)])
    k4 = p.op("reshape", "fp16", [1, heads, HEAD_DIM, tk], [("shape", p.const("int32", [1, heads, HEAD_DIM, tk])), ("x", k)])
    s = p.op("matmul", "fp16", [1, heads, 1, tk], [("transpose_x", p.const("bool", True)),
                                                   ("transpose_y", p.const("bool", False)), ("x", q4), ("y", k4)])
    if mask is not None:
        s = p.op("add", "fp16", [1, heads, 1, tk], [("x", s), ("y", mask)])
    w = p.op("softmax", "fp16", [1, heads, 1, tk], [("axis", p.const("int32", -1)), ("x", s)])
    v4 = p.op("reshape", "fp16", [1, heads, HEAD_DIM, tk], [("shape", p.const("int32", [1, heads, HEAD_DIM, tk])), ("x", v)])
    a = p.op("matmul", "fp16", [1, heads, 1, HEAD_DIM], [("transpose_x", p.const("bool", False)),
                                                         ("transpose_y", p.const("bool", True)), ("x", w), ("y", v4)])
    at = p.op("transpose", "fp16", [1, heads, HEAD_DIM, 1], [("perm", p.const("int32", [0, 1, 3, 2])), ("x", a)])
    return p.op("reshape", "fp16", [1, d, 1, 1], [("shape", p.const("int32", [1, d, 1, 1])), ("x", at)]), w


# --------------------------------------------------------------------------------------------
# parameters in the original formulation


class Params:
    def __init__(self, rng, geometry, phrase=None):
        self.rng = rng
        self.g = geometry
        self.phrase = phrase
        self.palettise = "none"

    def rand(self, *shape, scale=None):
        fan_in = shape[-1] if len(shape) > 1 else 1
        s = scale if scale is not None else 1.0 / math.sqrt(fan_in)
        return (self.rng.standard_normal(shape).astype(np.float32) * s).astype(np.float16)

    def norm(self, d):
        return (1.0 + 0.2 * self.rng.standard_normal(d)).astype(np.float16), self.rand(d, scale=0.2)


def mel_filters():
    """Slaney-scale triangular filters as librosa builds them for n_fft 400, 128 mels."""
    sr, n_fft = 16000, 400
    fft_freqs = np.linspace(0, sr / 2, n_fft // 2 + 1)

    def hz_to_mel(f):
        f = np.asanyarray(f, dtype=np.float64)
        mels = f / (200.0 / 3)
        log_t = f >= 1000.0
        mels = np.where(log_t, 15.0 + np.log(np.maximum(f, 1e-10) / 1000.0) / (np.log(6.4) / 27.0), mels)
        return mels

    def mel_to_hz(m):
        m = np.asanyarray(m, dtype=np.float64)
        f = (200.0 / 3) * m
        return np.where(m >= 15.0, 1000.0 * np.exp((np.log(6.4) / 27.0) * (m - 15.0)), f)

    mel_f = mel_to_hz(np.linspace(hz_to_mel(0), hz_to_mel(sr / 2), N_MELS + 2))
    fdiff = np.diff(mel_f)
    ramps = mel_f[:, None] - fft_freqs[None, :]
    weights = np.zeros((N_MELS, n_fft // 2 + 1))
    for i in range(N_MELS):
        lower = -ramps[i] / fdiff[i]
        upper = ramps[i + 2] / fdiff[i + 1]
        weights[i] = np.maximum(0, np.minimum(lower, upper))
    enorm = 2.0 / (mel_f[2:N_MELS + 2] - mel_f[:N_MELS])
    return (weights * enorm[:, None]).astype(np.float16)


def write_mel(folder, manifest):
    os.makedirs(os.path.join(folder, "weights"), exist_ok=True)
    p = Program(os.path.join(folder, "weights", "weight.bin"), "mel")
    g = Graph(p, manifest, "MelSpectrogram.mlmodelc")
    n = np.arange(400)
    window = 0.5 - 0.5 * np.cos(2 * np.pi * n / 400)  # periodic Hann
    k = np.arange(201)[:, None]
    cos = (window * np.cos(2 * np.pi * k * n / 400)).astype(np.float16).reshape(201, 1, 400)
    sin = (-window * np.sin(2 * np.pi * k * n / 400)).astype(np.float16).reshape(201, 1, 400)
    x = p.op("expand_dims", "fp16", [1, 1, 480000], [("axes", p.const("int32", [0, 1])), ("x", "audio")])
    xp = p.op("pad", "fp16", [1, 1, 480400], [("constant_val", p.const("fp16", 0.0)), ("mode", p.const("string", "reflect")),
                                             ("pad", p.const("int32", [0, 0, 0, 0, 200, 200])), ("x", x)])
    conv_args = [("dilations", p.const("int32", [1])), ("groups", p.const("int32", 1)), ("pad", p.const("int32", [0, 0])),
                 ("pad_type", p.const("string", "valid")), ("strides", p.const("int32", [160]))]
    cos_name, _ = p.const_blob("cos_0_to_fp16", cos)
    re = p.op("conv", "fp16", [1, 201, 3001], conv_args + [("weight", cos_name), ("x", xp)])
    sin_name, _ = p.const_blob("sub_1_to_fp16", sin)
    im = p.op("conv", "fp16", [1, 201, 3001], conv_args + [("weight", sin_name), ("x", xp)])
    re2 = p.op("mul", "fp16", [1, 201, 3001], [("x", re), ("y", re)])
    im2 = p.op("mul", "fp16", [1, 201, 3001], [("x", im), ("y", im)])
    power = p.op("add", "fp16", [1, 201, 3001], [("x", re2), ("y", im2)])
    cut = p.op("slice_by_index", "fp16", [1, 201, 3000], [("begin", p.const("int32", [0, 0, 0])),
                                                          ("end", p.const("int32", [1, 201, 3000])), ("x", power)])
    filters = mel_filters()
    f_name, f_off = p.const_blob("mel_filters_to_fp16", filters)
    g.record("mel_filters", f_off, filters.shape)
    mel = p.op("matmul", "fp16", [1, 128, 3000], [("transpose_x", p.const("bool", False)), ("transpose_y", p.const("bool", False)),
                                                  ("x", f_name), ("y", cut)])
    mel_eps = p.op("add", "fp16", [1, 128, 3000], [("x", mel), ("y", p.const("fp16", 2.0 ** -24))])
    ln = p.op("log", "fp16", [1, 128, 3000], [("x", mel_eps)])
    l10 = p.op("mul", "fp16", [1, 128, 3000], [("x", ln), ("y", p.const("fp16", 1 / math.log(10)))])
    mx = p.op("reduce_max", "fp16", [], [("keep_dims", p.const("bool", False)), ("x", l10)])
    floor = p.op("sub", "fp16", [], [("x", mx), ("y", p.const("fp16", 8.0))])
    clamped = p.op("maximum", "fp16", [1, 128, 3000], [("x", l10), ("y", floor)])
    shifted = p.op("add", "fp16", [1, 128, 3000], [("x", clamped), ("y", p.const("fp16", 4.0))])
    scaled = p.op("real_div", "fp16", [1, 128, 3000], [("x", shifted), ("y", p.const("fp16", 4.0))])
    p.emit([(mil_type("fp16", [1, 128, 1, 3000]), "melspectrogram_features")], "expand_dims",
           [("axes", p.const("int32", [2])), ("x", scaled)])
    p.write(os.path.join(folder, "model.mil"), [(mil_type("fp16", [480000]), "audio")], ["melspectrogram_features"])


def unreferenced(p, d):
    """A blob no const refers to, as the installed files carry."""
    p.blobs.add(np.zeros(d, dtype=np.float16))


def write_encoder(folder, manifest, P):
    d, L, ffn = P.g["d"], P.g["enc_layers"], P.g["ffn"]
    os.makedirs(os.path.join(folder, "weights"), exist_ok=True)
    p = Program(os.path.join(folder, "weights", "weight.bin"), "encoder", P.palettise)
    g = Graph(p, manifest, "AudioEncoder.mlmodelc")
    conv1 = P.rand(d, N_MELS, 3, scale=1 / math.sqrt(N_MELS * 3))
    w1 = g.weight("encoder.conv1.weight", "weight_3_to_fp16", conv1[:, :, None, :], conv1.shape)
    b1 = g.weight("encoder.conv1.bias", "conv1_bias_to_fp16", P.rand(d, scale=0.1))
    unreferenced(p, d)
    x = g.conv("melspectrogram_features", w1, b1, d, N_FRAMES, 1, 1)
    x = g.gelu(x, [1, d, 1, N_FRAMES])
    conv2 = P.rand(d, d, 3, scale=1 / math.sqrt(d * 3))
    w2 = g.weight("encoder.conv2.weight", "weight_7_to_fp16", conv2[:, :, None, :], conv2.shape)
    b2 = g.weight("encoder.conv2.bias", "conv2_bias_to_fp16", P.rand(d, scale=0.1))
    x = g.conv(x, w2, b2, d, N_POSITIONS, 2, 1)
    x = g.gelu(x, [1, d, 1, N_POSITIONS])
    positions = P.rand(N_POSITIONS, d, scale=0.5)
    # stored transposed, channel-major; the reference reads it back as [d, 1500] and transposes
    pos = g.weight("encoder.positional_embedding.T", "var_51_to_fp16", positions.T.reshape(1, d, 1, N_POSITIONS), [d, N_POSITIONS])
    h = p.op("add", "fp16", [1, d, 1, N_POSITIONS], [("x", x), ("y", pos)], "inputs")
    T = N_POSITIONS
    for i in range(L):
        pre = "layers_%d" % i
        role = "encoder.blocks.%d" % i
        n = g.layer_norm_decomposed(h, *P.norm(d), d, T, role + ".attn_ln")
        q = g.linear(pre + "_self_attn_q_proj", n, P.rand(d, d), P.rand(d, scale=0.1), T, role=role + ".attn.query")
        k = g.linear(pre + "_self_attn_k_proj", n, P.rand(d, d), None, T, bias=False, role=role + ".attn.key")
        v = g.linear(pre + "_self_attn_v_proj", n, P.rand(d, d), P.rand(d, scale=0.1), T, role=role + ".attn.value")
        a, _ = split_heads_attention(g, q, k, v, d, T, T)
        o = g.linear(pre + "_self_attn_o_proj", a, P.rand(d, d), P.rand(d, scale=0.1), T, role=role + ".attn.out")
        h = p.op("add", "fp16", [1, d, 1, T], [("x", h), ("y", o)], "inputs")
        n = g.layer_norm_decomposed(h, *P.norm(d), d, T, role + ".mlp_ln")
        f = g.linear(pre + "_fc1", n, P.rand(ffn, d), P.rand(ffn, scale=0.1), T, role=role + ".mlp.0")
        f = g.gelu(f, [1, ffn, 1, T])
        f = g.linear(pre + "_fc2", f, P.rand(d, ffn), P.rand(d, scale=0.1), T, role=role + ".mlp.2")
        h = p.op("add", "fp16", [1, d, 1, T], [("x", h), ("y", f)], "inputs")
    if L == 0:
        pass
    gamma, beta = P.norm(d)
    unreferenced(p, d)
    gm = g.weight("encoder.ln_post.weight", p.fresh("var") + "_to_fp16", gamma.reshape(1, d, 1, 1), [d])
    # the final norm as the converter leaves it: mul γ, then add β, the last blob of the file
    axes = p.const("int32", [1])
    keep = p.const("bool", True)
    mean = p.op("reduce_mean", "fp16", [1, 1, 1, T], [("axes", axes), ("keep_dims", keep), ("x", h)])
    zm = p.op("sub", "fp16", [1, d, 1, T], [("x", h), ("y", mean)])
    sq = p.op("mul", "fp16", [1, d, 1, T], [("x", zm), ("y", zm)])
    var = p.op("reduce_mean", "fp16", [1, 1, 1, T], [("axes", axes), ("keep_dims", keep), ("x", sq)])
    ve = p.op("add", "fp16", [1, 1, 1, T], [("x", var), ("y", p.const("fp16", 1e-5))])
    r = p.op("rsqrt", "fp16", [1, 1, 1, T], [("x", ve)])
    nm = p.op("mul", "fp16", [1, d, 1, T], [("x", zm), ("y", r)])
    sc = p.op("mul", "fp16", [1, d, 1, T], [("x", nm), ("y", gm)])
    bt = g.weight("encoder.ln_post.bias", p.fresh("var") + "_to_fp16", beta.reshape(1, d, 1, 1), [d])
    p.emit([(mil_type("fp16", [1, d, 1, T]), "encoder_output_embeds")], "add", [("x", sc), ("y", bt)])
    p.write(os.path.join(folder, "model.mil"), [(mil_type("fp16", [1, N_MELS, 1, N_FRAMES]), "melspectrogram_features")],
            ["encoder_output_embeds"])


def phrase_embeddings(P, phrase):
    """Token and positional tables under which the decoder says `phrase` whatever it hears: every
    token of the phrase (and the end token, and English) gets a direction of its own, and the
    table entry of each position points at the token that must come next."""
    d = P.g["d"]
    tokens = P.rand(N_VOCAB, d, scale=0.02)
    positions = P.rand(N_CACHE, d, scale=0.02)
    wanted = [50259] + [50360, 50364] + list(phrase) + [50257]
    directions = {}
    for t in wanted:
        if t not in directions:
            directions[t] = len(directions)
    assert len(directions) <= d
    for t, axis in directions.items():
        tokens[t] = 0
        tokens[t, axis] = 4.0
    # position 0 (the start token) predicts the language, 3 onwards the phrase, then the end
    order = [50259, None, None] + list(phrase) + [50257]
    for pos, t in enumerate(order):
        if t is not None:
            positions[pos, directions[t]] += 12.0
    return tokens.astype(np.float16), positions.astype(np.float16)


def write_decoder(folder, manifest, P, phrase=None):
    d, L, ffn = P.g["d"], P.g["dec_layers"], P.g["ffn"]
    os.makedirs(os.path.join(folder, "weights"), exist_ok=True)
    p = Program(os.path.join(folder, "weights", "weight.bin"), "decoder", P.palettise)
    g = Graph(p, manifest, "TextDecoder.mlmodelc")
    if phrase:
        tokens, positions = phrase_embeddings(P, phrase)
    else:
        tokens, positions = P.rand(N_VOCAB, d, scale=0.5), P.rand(N_CACHE, d, scale=0.5)
    quiet = 0.0 if phrase else None  # a phrase model's layers add nothing to the residual stream

    def out_weights(rows, cols):
        return np.zeros((rows, cols), np.float16) if quiet is not None else P.rand(rows, cols)

    def out_bias(n):
        return np.zeros(n, np.float16) if quiet is not None else P.rand(n, scale=0.1)

    emb = g.weight("decoder.token_embedding.weight", "embed_tokens_weight_to_fp16", tokens)
    pos_w = g.weight("decoder.positional_embedding", "embed_positions_weight_to_fp16", positions)
    axis0 = p.const("int32", 0)
    tok = p.op("gather", "fp16", [1, d], [("axis", axis0), ("batch_dims", p.const("int32", 0)), ("indices", "input_ids"), ("x", emb)])
    pe = p.op("gather", "fp16", [1, d], [("axis", axis0), ("batch_dims", p.const("int32", 0)), ("indices", "cache_length"), ("x", pos_w)])
    h2 = p.op("add", "fp16", [1, d], [("x", tok), ("y", pe)])
    h = p.op("reshape", "fp16", [1, d, 1, 1], [("shape", p.const("int32", [1, d, 1, 1])), ("x", h2)], "inputs")
    ones = p.const("fp16", 1.0)
    mask4 = p.op("reshape", "fp16", [1, 1, 1, N_CACHE], [("shape", p.const("int32", [1, 1, 1, N_CACHE])), ("x", "kv_cache_update_mask")])
    keep = p.op("sub", "fp16", [1, 1, 1, N_CACHE], [("x", ones), ("y", mask4)])
    pad4 = p.op("reshape", "fp16", [1, 1, 1, N_CACHE], [("shape", p.const("int32", [1, 1, 1, N_CACHE])), ("x", "decoder_key_padding_mask")])
    split_k = [p.fresh("key_cache") for _ in range(L)]
    split_v = [p.fresh("value_cache") for _ in range(L)]
    p.emit([(mil_type("fp16", [1, d, 1, N_CACHE]), n) for n in split_k], "split",
           [("axis", p.const("int32", 1)), ("num_splits", p.const("int32", L)), ("x", "key_cache")])
    p.emit([(mil_type("fp16", [1, d, 1, N_CACHE]), n) for n in split_v], "split",
           [("axis", p.const("int32", 1)), ("num_splits", p.const("int32", L)), ("x", "value_cache")])
    new_k, new_v = [], []
    for i in range(L):
        pre = "layers_%d" % i
        role = "decoder.blocks.%d" % i
        n = g.layer_norm_op(h, *P.norm(d), d, 1, role + ".attn_ln")
        q = g.linear(pre + "_self_attn_q_proj", n, P.rand(d, d), P.rand(d, scale=0.1), 1, role=role + ".attn.query")
        k = g.linear(pre + "_self_attn_k_proj", n, P.rand(d, d), None, 1, bias=False, role=role + ".attn.key")
        v = g.linear(pre + "_self_attn_v_proj", n, P.rand(d, d), P.rand(d, scale=0.1), 1, role=role + ".attn.value")
        new_k.append(k)
        new_v.append(v)
        kc = p.op("add", "fp16", [1, d, 1, N_CACHE], [("x", p.op("mul", "fp16", [1, d, 1, N_CACHE], [("x", split_k[i]), ("y", keep)])),
                                                      ("y", p.op("mul", "fp16", [1, d, 1, N_CACHE], [("x", k), ("y", mask4)]))])
        vc = p.op("add", "fp16", [1, d, 1, N_CACHE], [("x", p.op("mul", "fp16", [1, d, 1, N_CACHE], [("x", split_v[i]), ("y", keep)])),
                                                      ("y", p.op("mul", "fp16", [1, d, 1, N_CACHE], [("x", v), ("y", mask4)]))])
        a, _ = concat_heads_attention(g, q, kc, vc, d, N_CACHE, pad4)
        o = g.linear(pre + "_self_attn_o_proj", a, out_weights(d, d), out_bias(d), 1, role=role + ".attn.out")
        h = p.op("add", "fp16", [1, d, 1, 1], [("x", h), ("y", o)], "inputs")
        n = g.layer_norm_op(h, *P.norm(d), d, 1, role + ".cross_attn_ln")
        q = g.linear(pre + "_encoder_attn_q_proj", n, P.rand(d, d), P.rand(d, scale=0.1), 1, role=role + ".cross_attn.query")
        k = g.linear(pre + "_encoder_attn_k_proj", "encoder_output_embeds", P.rand(d, d), None, N_POSITIONS, bias=False,
                     role=role + ".cross_attn.key")
        v = g.linear(pre + "_encoder_attn_v_proj", "encoder_output_embeds", P.rand(d, d), P.rand(d, scale=0.1), N_POSITIONS,
                     role=role + ".cross_attn.value")
        a, cross_w = concat_heads_attention(g, q, k, v, d, N_POSITIONS)
        o = g.linear(pre + "_encoder_attn_o_proj", a, out_weights(d, d), out_bias(d), 1, role=role + ".cross_attn.out")
        h = p.op("add", "fp16", [1, d, 1, 1], [("x", h), ("y", o)], "inputs")
        n = g.layer_norm_op(h, *P.norm(d), d, 1, role + ".mlp_ln")
        f = g.linear(pre + "_fc1", n, P.rand(ffn, d), P.rand(ffn, scale=0.1), 1, role=role + ".mlp.0")
        f = g.gelu(f, [1, ffn, 1, 1])
        f = g.linear(pre + "_fc2", f, out_weights(d, ffn), out_bias(d), 1, role=role + ".mlp.2")
        h = p.op("add", "fp16", [1, d, 1, 1], [("x", h), ("y", f)], "inputs")
        if i == 0:
            unreferenced(p, d)
    unreferenced(p, d)
    gamma, beta = (np.ones(d, np.float16), np.zeros(d, np.float16)) if phrase else P.norm(d)
    n = g.layer_norm_op(h, gamma, beta, d, 1, "decoder.ln")
    n3 = p.op("reshape", "fp16", [1, 1, d], [("shape", p.const("int32", [1, 1, d])), ("x", n)])
    bias = np.zeros(N_VOCAB, np.float16)
    bias_name, _ = p.const_blob("linear_0_bias_0_to_fp16", bias)  # the default bias of MIL's linear, the last blob
    p.emit([(mil_type("fp16", [1, 1, N_VOCAB]), "logits")], "linear", [("bias", bias_name), ("weight", emb), ("x", n3)])
    p.emit([(mil_type("fp16", [1, L * d, 1, 1]), "key_cache_updates")], "concat",
           [("axis", p.const("int32", 1)), ("interleave", p.const("bool", False)), ("values", "(%s)" % ", ".join(new_k))])
    p.emit([(mil_type("fp16", [1, L * d, 1, 1]), "value_cache_updates")], "concat",
           [("axis", p.const("int32", 1)), ("interleave", p.const("bool", False)), ("values", "(%s)" % ", ".join(new_v))])
    heads_mean = p.op("reduce_mean", "fp16", [1, 1, 1, N_POSITIONS], [("axes", p.const("int32", [1])),
                                                                      ("keep_dims", p.const("bool", True)), ("x", cross_w)])
    p.emit([(mil_type("fp16", [1, N_POSITIONS]), "alignment_heads_weights")], "reshape",
           [("shape", p.const("int32", [1, N_POSITIONS])), ("x", heads_mean)])
    inputs = [(mil_type("int32", [1]), "input_ids"), (mil_type("int32", [1]), "cache_length"),
              (mil_type("fp16", [1, L * d, 1, N_CACHE]), "key_cache"), (mil_type("fp16", [1, L * d, 1, N_CACHE]), "value_cache"),
              (mil_type("fp16", [1, N_CACHE]), "kv_cache_update_mask"), (mil_type("fp16", [1, d, 1, N_POSITIONS]), "encoder_output_embeds"),
              (mil_type("fp16", [1, N_CACHE]), "decoder_key_padding_mask")]
    p.write(os.path.join(folder, "model.mil"), inputs,
            ["logits", "key_cache_updates", "value_cache_updates", "alignment_heads_weights"])


def write(directory, seed=1, phrase=None, geometry="tiny", palettise="none"):
    P = Params(np.random.default_rng(seed), GEOMETRIES[geometry], phrase)
    P.palettise = palettise
    manifest = {}
    write_mel(os.path.join(directory, "MelSpectrogram.mlmodelc"), manifest)
    write_encoder(os.path.join(directory, "AudioEncoder.mlmodelc"), manifest, P)
    write_decoder(os.path.join(directory, "TextDecoder.mlmodelc"), manifest, P, phrase)
    with open(os.path.join(directory, "config.json"), "w") as f:
        json.dump({"d_model": P.g["d"], "encoder_layers": P.g["enc_layers"], "decoder_layers": P.g["dec_layers"]}, f)
    with open(os.path.join(directory, "reference.json"), "w") as f:
        json.dump({"geometry": P.g, "parameters": manifest}, f, indent=1)


# --------------------------------------------------------------------------------------------
# the reference, in the original formulation


class Reference:
    def __init__(self, directory):
        import torch
        self.torch = torch
        with open(os.path.join(directory, "reference.json")) as f:
            info = json.load(f)
        self.g = info["geometry"]
        self.params = {}
        for role, where in info["parameters"].items():
            if "dense" in where:
                data = np.fromfile(os.path.join(directory, where["dense"]), dtype=np.float16)
            else:
                data = read_blob(os.path.join(directory, where["file"], "weights", "weight.bin"), where["offset"])
            self.params[role] = torch.tensor(data.astype(np.float32)).reshape(where["shape"])

    def __getitem__(self, role):
        return self.params[role]

    def mel(self, audio):
        torch = self.torch
        audio = torch.tensor(audio, dtype=torch.float32)
        audio = torch.nn.functional.pad(audio, (0, max(0, 480000 - audio.shape[0])))[:480000]
        window = torch.hann_window(400)
        stft = torch.stft(audio.double(), 400, 160, window=window.double(), return_complex=True)
        power = stft[..., :-1].abs() ** 2
        filters = self["mel_filters"].double()
        mel = filters @ power
        log_spec = torch.log10(mel + 2.0 ** -24)
        log_spec = torch.maximum(log_spec, log_spec.max() - 8.0)
        return ((log_spec + 4.0) / 4.0).float()

    def mel_from_blobs(self, directory, audio):
        """The DFT as matrices read from the mel model's first two blobs, in float64."""
        path = os.path.join(directory, "MelSpectrogram.mlmodelc", "weights", "weight.bin")
        cos = read_blob(path, 64).astype(np.float64).reshape(201, 400)
        sin = read_blob(path, 64 + 64 + (201 * 400 * 2 + 63) // 64 * 64).astype(np.float64).reshape(201, 400)
        x = np.zeros(480000)
        x[: min(len(audio), 480000)] = audio[:480000]
        frames = np.lib.stride_tricks.sliding_window_view(np.pad(x, 200, mode="reflect"), 400)[::160]
        power = (frames @ cos.T) ** 2 + (frames @ sin.T) ** 2
        mel = self["mel_filters"].double().numpy() @ power[:-1].T
        log_spec = np.log10(mel + 2.0 ** -24)
        log_spec = np.maximum(log_spec, log_spec.max() - 8.0)
        return self.torch.tensor((log_spec + 4.0) / 4.0).float()

    def attention(self, prefix, x, source, mask=None):
        torch = self.torch
        F = torch.nn.functional
        heads = self.g["d"] // HEAD_DIM
        q = F.linear(x, self[prefix + ".query.weight"], self[prefix + ".query.bias"])
        k = F.linear(source, self[prefix + ".key.weight"])
        v = F.linear(source, self[prefix + ".value.weight"], self[prefix + ".value.bias"])
        T, S = q.shape[0], k.shape[0]
        q = q.view(T, heads, HEAD_DIM).transpose(0, 1)
        k = k.view(S, heads, HEAD_DIM).transpose(0, 1)
        v = v.view(S, heads, HEAD_DIM).transpose(0, 1)
        scores = q @ k.transpose(1, 2) / math.sqrt(HEAD_DIM)
        if mask is not None:
            scores = scores + mask
        out = (scores.softmax(-1) @ v).transpose(0, 1).reshape(T, -1)
        return F.linear(out, self[prefix + ".out.weight"], self[prefix + ".out.bias"])

    def ln(self, prefix, x):
        return self.torch.nn.functional.layer_norm(x, (x.shape[-1],), self[prefix + ".weight"], self[prefix + ".bias"], 1e-5)

    def mlp(self, prefix, x):
        F = self.torch.nn.functional
        h = F.gelu(F.linear(x, self[prefix + ".0.weight"], self[prefix + ".0.bias"]))
        return F.linear(h, self[prefix + ".2.weight"], self[prefix + ".2.bias"])

    def encode(self, mel):
        torch = self.torch
        F = torch.nn.functional
        x = torch.tensor(mel).reshape(N_MELS, -1)[None]  # a whole window, or its first frames
        x = F.gelu(F.conv1d(x, self["encoder.conv1.weight"], self["encoder.conv1.bias"], padding=1))
        x = F.gelu(F.conv1d(x, self["encoder.conv2.weight"], self["encoder.conv2.bias"], stride=2, padding=1))
        x = x[0].T + self["encoder.positional_embedding.T"].T[: x.shape[2]]
        for i in range(self.g["enc_layers"]):
            b = "encoder.blocks.%d" % i
            n = self.ln(b + ".attn_ln", x)
            x = x + self.attention(b + ".attn", n, n)
            x = x + self.mlp(b + ".mlp", self.ln(b + ".mlp_ln", x))
        return self.ln("encoder.ln_post", x)

    def decode(self, encoded, tokens):
        torch = self.torch
        enc = torch.tensor(encoded).reshape(-1, self.g["d"])
        ids = torch.tensor(tokens)
        E = self["decoder.token_embedding.weight"]
        x = E[ids] + self["decoder.positional_embedding"][: len(tokens)]
        mask = torch.full((len(tokens), len(tokens)), float("-inf")).triu_(1)
        for i in range(self.g["dec_layers"]):
            b = "decoder.blocks.%d" % i
            n = self.ln(b + ".attn_ln", x)
            x = x + self.attention(b + ".attn", n, n, mask)
            x = x + self.attention(b + ".cross_attn", self.ln(b + ".cross_attn_ln", x), enc)
            x = x + self.mlp(b + ".mlp", self.ln(b + ".mlp_ln", x))
        return self.ln("decoder.ln", x) @ E.T


# --------------------------------------------------------------------------------------------
# a tokenizer in the Whisper layout


def bytes_to_unicode():
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("\xa1"), ord("\xac") + 1)) + list(range(ord("\xae"), ord("\xff") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return dict(zip(bs, [chr(c) for c in cs]))


def pieces(text):
    import re
    return re.findall(r" ?[A-Za-z]+| ?[0-9]+| ?[^\sA-Za-z0-9]+|\s+", text)


def build_tokenizer(text):
    """The vocabulary (token -> id), the merges, and the ids of TEXT's pieces."""
    byte_chars = bytes_to_unicode()
    vocab = {}
    for b in range(256):
        vocab[byte_chars[b]] = b
    merges = []
    said = []
    for piece in pieces(text or ""):
        symbols = [byte_chars[b] for b in piece.encode("utf-8")]
        current = symbols[0]
        for s in symbols[1:]:
            merged = current + s
            if merged not in vocab:
                merges.append("%s %s" % (current, s))
                vocab[merged] = len(vocab)
            current = merged
        said.append(vocab[current])
    filler = 0
    while len(vocab) < 50257:
        vocab["\u0100\u0101%d" % filler] = len(vocab)  # never produced by a merge
        filler += 1
    return vocab, merges, said


def added_tokens():
    languages = ["en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it",
                 "id", "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur",
                 "hr", "bg", "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn",
                 "et", "mk", "br", "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si",
                 "km", "sn", "yo", "so", "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo",
                 "ht", "ps", "tk", "nn", "mt", "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha",
                 "ba", "jw", "su", "yue"]
    names = ["<|endoftext|>", "<|startoftranscript|>"] + ["<|%s|>" % l for l in languages] + [
        "<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>", "<|nospeech|>", "<|notimestamps|>"]
    names += ["<|%.2f|>" % (i * 0.02) for i in range(1501)]
    return [{"id": 50257 + i, "content": n, "single_word": False, "lstrip": False, "rstrip": False,
             "normalized": False, "special": True} for i, n in enumerate(names)]


def write_tokenizer(directory, text=None):
    os.makedirs(directory, exist_ok=True)
    vocab, merges, _ = build_tokenizer(text)
    tokenizer = {
        "version": "1.0", "truncation": None, "padding": None, "added_tokens": added_tokens(),
        "normalizer": None,
        "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True},
        "post_processor": {"type": "TemplateProcessing",
                           "single": [{"SpecialToken": {"id": "<|startoftranscript|>", "type_id": 0}},
                                      {"Sequence": {"id": "A", "type_id": 0}},
                                      {"SpecialToken": {"id": "<|endoftext|>", "type_id": 0}}],
                           "pair": [{"Sequence": {"id": "A", "type_id": 0}}, {"Sequence": {"id": "B", "type_id": 1}}],
                           "special_tokens": {"<|startoftranscript|>": {"id": "<|startoftranscript|>", "ids": [50258], "tokens": ["<|startoftranscript|>"]},
                                              "<|endoftext|>": {"id": "<|endoftext|>", "ids": [50257], "tokens": ["<|endoftext|>"]}}},
        "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": "",
                  "end_of_word_suffix": "", "fuse_unk": False, "byte_fallback": False, "vocab": vocab, "merges": merges},
    }
    with open(os.path.join(directory, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tokenizer, f, ensure_ascii=False)
    with open(os.path.join(directory, "tokenizer_config.json"), "w") as f:
        json.dump({"bos_token": "<|endoftext|>", "eos_token": "<|endoftext|>", "unk_token": "<|endoftext|>",
                   "model_max_length": 1024, "tokenizer_class": "WhisperTokenizer"}, f)


def main(argv):
    command = argv[1]
    if command == "write":
        directory = argv[2]
        options = dict(zip(argv[3::2], argv[4::2]))
        phrase = [int(t) for t in options["--phrase"].split(",")] if "--phrase" in options else None
        if "--say" in options:
            phrase = build_tokenizer(options["--say"])[2]
        write(directory, int(options.get("--seed", 1)), phrase, options.get("--geometry", "tiny"),
              options.get("--palettise", "none"))
    elif command == "tokenizer":
        options = dict(zip(argv[3::2], argv[4::2]))
        write_tokenizer(argv[2], options.get("--say"))
    elif command in ("mel", "mel-blobs", "encode", "decode"):
        ref = Reference(argv[2])
        data = np.fromfile(argv[3], dtype=np.float32)
        if command == "mel":
            out = ref.mel(data)
        elif command == "mel-blobs":
            out = ref.mel_from_blobs(argv[2], data)
        elif command == "encode":
            out = ref.encode(data)
        else:
            out = ref.decode(data, [int(t) for t in argv[5:]])
        out.detach().numpy().astype(np.float32).tofile(argv[4])
    elif command == "zlib":
        for text in argv[2:]:
            raw = text.encode("utf-8")
            print(repr(len(raw) / len(zlib.compress(raw))))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
