#!/usr/bin/python3
"""An independent reference for the Qwen3 runtime: reads a 4-bit MLX folder with its own
safetensors reader, dequantises every matrix to float32 and runs the whole sequence at once with
an explicit attention mask (no cache, no prefill steps).

    qwen_reference.py FOLDER --tokens 1,2,3 [--positions 0,2] [--logits OUT] [--greedy N]
                      [--greedy-out OUT] [--max-kv N] [--keep 4] [--cache-dtype bf16|f16|f32]

--logits writes float32 logits [len(positions), vocab] for the given positions of the prompt
(default: the last). --greedy N appends N argmax tokens, recomputing the whole sequence for each,
and writes them to --greedy-out as text. --max-kv limits what a position sees to the first
`keep` positions and the most recent max-kv − keep (itself included), as a rotating cache does.
--cache-dtype rounds keys and values as the cache stores them.
"""
import argparse
import json
import struct

import numpy as np


def read_safetensors(path):
    with open(path, "rb") as f:
        raw = f.read()
    (length,) = struct.unpack("<Q", raw[:8])
    header = json.loads(raw[8:8 + length])
    data = memoryview(raw)[8 + length:]
    tensors = {}
    for name, entry in header.items():
        if name == "__metadata__":
            continue
        begin, end = entry["data_offsets"]
        chunk = data[begin:end]
        shape = entry["shape"]
        if entry["dtype"] == "U32":
            tensors[name] = np.frombuffer(chunk, dtype="<u4").reshape(shape)
        elif entry["dtype"] == "BF16":
            bits = np.frombuffer(chunk, dtype="<u2").astype(np.uint32) << 16
            tensors[name] = bits.view(np.float32).reshape(shape)
        elif entry["dtype"] == "F16":
            tensors[name] = np.frombuffer(chunk, dtype="<f2").astype(np.float32).reshape(shape)
        else:
            raise ValueError(f"{name}: dtype {entry['dtype']}")
    return tensors


def dequantize(tensors, path, group, bits):
    packed = tensors[path + ".weight"]
    rows = packed.shape[0]
    per_word = 32 // bits
    shifts = np.arange(per_word, dtype=np.uint32) * bits
    q = (packed[:, :, None] >> shifts) & ((1 << bits) - 1)
    q = q.reshape(rows, -1).astype(np.float32)
    scales = np.repeat(tensors[path + ".scales"], group, axis=1)
    biases = np.repeat(tensors[path + ".biases"], group, axis=1)
    return scales * q + biases


def round_to(values, dtype):
    if dtype == "f32":
        return values
    if dtype == "f16":
        return values.astype(np.float16).astype(np.float32)
    f = np.ascontiguousarray(values, dtype=np.float32).view(np.uint32)
    rounded = ((f + 0x7FFF + ((f >> 16) & 1)) >> 16) << 16
    return rounded.astype(np.uint32).view(np.float32)


def rms_norm(x, weight, eps):
    x64 = x.astype(np.float64)
    scale = 1.0 / np.sqrt(np.mean(x64 * x64, axis=-1, keepdims=True) + eps)
    return (x64 * scale).astype(np.float32) * weight


def rotate_half(x, positions, theta):
    d = x.shape[-1]
    inv_freq = theta ** (-np.arange(0, d // 2, dtype=np.float64) * 2.0 / d)
    angles = positions[:, None].astype(np.float64) * inv_freq[None, :]
    cos = np.cos(angles).astype(np.float32)[:, None, :]
    sin = np.sin(angles).astype(np.float32)[:, None, :]
    x1, x2 = x[..., : d // 2], x[..., d // 2:]
    return np.concatenate([x1 * cos - x2 * sin, x2 * cos + x1 * sin], axis=-1)


class Model:
    def __init__(self, folder):
        with open(f"{folder}/config.json") as f:
            self.config = json.load(f)
        c = self.config
        q = c["quantization"]
        self.group, self.bits = q["group_size"], q["bits"]
        t = read_safetensors(f"{folder}/model.safetensors")
        self.overrides = {path: o for path, o in q.items() if isinstance(o, dict)}
        self.embedding = self.dequantize(t, "model.embed_tokens")
        self.layers = []
        for n in range(c["num_hidden_layers"]):
            p = f"model.layers.{n}"
            layer = {name: self.dequantize(t, f"{p}.{name}")
                     for name in ["self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj",
                                  "self_attn.o_proj", "mlp.gate_proj", "mlp.up_proj",
                                  "mlp.down_proj"]}
            for name in ["input_layernorm", "post_attention_layernorm", "self_attn.q_norm",
                         "self_attn.k_norm"]:
                layer[name] = t[f"{p}.{name}.weight"]
            self.layers.append(layer)
        self.norm = t["model.norm.weight"]

    def dequantize(self, tensors, path):
        o = self.overrides.get(path, {})
        return dequantize(tensors, path, o.get("group_size", self.group), o.get("bits", self.bits))

    def mask(self, length, max_kv, keep):
        i = np.arange(length)[:, None]
        j = np.arange(length)[None, :]
        visible = j <= i
        if max_kv is not None:
            window = max_kv - keep
            visible &= (j < keep) | (j > i - window)
        return visible

    def hidden(self, tokens, max_kv=None, keep=4, cache_dtype="f32"):
        c = self.config
        heads, kv_heads, d = c["num_attention_heads"], c["num_key_value_heads"], c["head_dim"]
        eps, theta = c["rms_norm_eps"], float(c["rope_theta"])
        T = len(tokens)
        positions = np.arange(T)
        visible = self.mask(T, max_kv, keep)
        x = self.embedding[np.asarray(tokens)]
        for layer in self.layers:
            h = rms_norm(x, layer["input_layernorm"], eps)
            q = (h @ layer["self_attn.q_proj"].T).reshape(T, heads, d)
            k = (h @ layer["self_attn.k_proj"].T).reshape(T, kv_heads, d)
            v = (h @ layer["self_attn.v_proj"].T).reshape(T, kv_heads, d)
            q = rotate_half(rms_norm(q, layer["self_attn.q_norm"], eps), positions, theta)
            k = rotate_half(rms_norm(k, layer["self_attn.k_norm"], eps), positions, theta)
            k, v = round_to(k, cache_dtype), round_to(v, cache_dtype)
            out = np.empty((T, heads, d), dtype=np.float32)
            for head in range(heads):
                kv = head // (heads // kv_heads)
                scores = (q[:, head, :] @ k[:, kv, :].T) / np.sqrt(d)
                scores = np.where(visible, scores, -np.inf)
                scores -= scores.max(axis=1, keepdims=True)
                weights = np.exp(scores)
                weights /= weights.sum(axis=1, keepdims=True)
                out[:, head, :] = weights @ v[:, kv, :]
            x = x + out.reshape(T, heads * d) @ layer["self_attn.o_proj"].T
            h = rms_norm(x, layer["post_attention_layernorm"], eps)
            gate = h @ layer["mlp.gate_proj"].T
            up = h @ layer["mlp.up_proj"].T
            x = x + ((gate / (1.0 + np.exp(-gate))) * up) @ layer["mlp.down_proj"].T
        return rms_norm(x, self.norm, eps)

    def logits(self, hidden):
        return hidden @ self.embedding.T


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("--tokens", required=True)
    parser.add_argument("--positions")
    parser.add_argument("--logits")
    parser.add_argument("--greedy", type=int, default=0)
    parser.add_argument("--greedy-out")
    parser.add_argument("--max-kv", type=int)
    parser.add_argument("--keep", type=int, default=4)
    parser.add_argument("--cache-dtype", choices=["bf16", "f16", "f32"], default="f32")
    args = parser.parse_args()

    model = Model(args.folder)
    tokens = [int(t) for t in args.tokens.split(",")]
    options = dict(max_kv=args.max_kv, keep=args.keep, cache_dtype=args.cache_dtype)
    if args.logits:
        positions = ([int(p) for p in args.positions.split(",")] if args.positions
                     else [len(tokens) - 1])
        hidden = model.hidden(tokens, **options)
        model.logits(hidden[positions]).astype("<f4").tofile(args.logits)
    if args.greedy:
        sequence = list(tokens)
        for _ in range(args.greedy):
            hidden = model.hidden(sequence, **options)
            sequence.append(int(np.argmax(model.logits(hidden[-1:])[0])))
        with open(args.greedy_out, "w") as f:
            f.write(",".join(str(t) for t in sequence[len(tokens):]))


if __name__ == "__main__":
    main()
