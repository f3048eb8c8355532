#!/usr/bin/python3
"""Writes a Qwen3 model folder in the exact layout of the 4-bit MLX files, with random weights.

    tiny_qwen.py FOLDER [--geometry tiny|4b] [--seed N] [--group-override PATH=SIZE ...]
                 [--answer TOKEN]

The folder gets config.json (with the MLX `quantization` block) and model.safetensors: a u64
header length, MLX's compact sorted JSON header (its length odd, so every tensor is unaligned),
then the tensors in a shuffled order. Every linear layer and the embedding are affine 4-bit with
groups of 64: a U32 `weight` [out, in/8] holding eight 4-bit values per word, lowest bits first,
and BF16 `scales` and `biases` [out, in/64]. The norms are BF16. No lm_head: the logits use the
embedding. --group-override quantises one matrix in other groups and records it in the config's
`quantization` block as a per-path override.

--answer TOKEN makes a model that answers every prompt with TOKEN and then <|im_end|>, by a
wide margin (so even sampling gives that reply): the hidden dimensions 0 and 1 carry only the
embedding (no layer writes them), the final norm sees only them, and their embedding values are
(1, 0) for every token, (2, −1) for TOKEN and (0, −10) for <|im_end|>. So after any token but
TOKEN the logits favour TOKEN, and after TOKEN they favour <|im_end|>.
"""
import argparse
import json
import os
import sys

import numpy as np

GEOMETRIES = {
    "tiny": dict(hidden_size=256, intermediate_size=512, num_hidden_layers=2,
                 num_attention_heads=4, num_key_value_heads=2, head_dim=64),
    "4b": dict(hidden_size=2560, intermediate_size=9728, num_hidden_layers=36,
               num_attention_heads=32, num_key_value_heads=8, head_dim=128),
}
VOCAB = 151936
GROUP = 64
BITS = 4


def bf16_bytes(values):
    """float32 values rounded to nearest-even bfloat16, as raw little-endian bytes."""
    f = np.ascontiguousarray(values, dtype=np.float32).view(np.uint32)
    rounded = (f + 0x7FFF + ((f >> 16) & 1)) >> 16
    return rounded.astype("<u2").tobytes()


def config_for(geometry):
    g = GEOMETRIES[geometry]
    return {
        "architectures": ["Qwen3ForCausalLM"],
        "attention_bias": False,
        "attention_dropout": 0.0,
        "bos_token_id": 151643,
        "eos_token_id": 151645,
        "head_dim": g["head_dim"],
        "hidden_act": "silu",
        "hidden_size": g["hidden_size"],
        "initializer_range": 0.02,
        "intermediate_size": g["intermediate_size"],
        "max_position_embeddings": 262144,
        "max_window_layers": g["num_hidden_layers"],
        "model_type": "qwen3",
        "num_attention_heads": g["num_attention_heads"],
        "num_hidden_layers": g["num_hidden_layers"],
        "num_key_value_heads": g["num_key_value_heads"],
        "quantization": {"group_size": GROUP, "bits": BITS},
        "quantization_config": {"group_size": GROUP, "bits": BITS},
        "rms_norm_eps": 1e-06,
        "rope_scaling": None,
        "rope_theta": 5000000,
        "sliding_window": None,
        "tie_word_embeddings": True,
        "torch_dtype": "bfloat16",
        "transformers_version": "4.51.0",
        "use_cache": True,
        "use_sliding_window": False,
        "vocab_size": VOCAB,
    }


def group_of(config, path):
    override = config["quantization"].get(path)
    return override["group_size"] if isinstance(override, dict) else GROUP


def tensor_list(config):
    """(name, dtype, shape, kind, fan_in) of every tensor the folder holds."""
    h = config["hidden_size"]
    i = config["intermediate_size"]
    d = config["head_dim"]
    q_out = config["num_attention_heads"] * d
    kv_out = config["num_key_value_heads"] * d
    out = []

    def quantized(path, rows, cols):
        group = group_of(config, path)
        out.append((path + ".weight", "U32", [rows, cols * BITS // 32], "q", cols))
        out.append((path + ".scales", "BF16", [rows, cols // group], "s", cols))
        out.append((path + ".biases", "BF16", [rows, cols // group], "b", cols))

    def norm(name, size):
        out.append((name, "BF16", [size], "n", size))

    quantized("model.embed_tokens", VOCAB, h)
    for n in range(config["num_hidden_layers"]):
        p = f"model.layers.{n}"
        norm(p + ".input_layernorm.weight", h)
        norm(p + ".post_attention_layernorm.weight", h)
        quantized(p + ".self_attn.q_proj", q_out, h)
        quantized(p + ".self_attn.k_proj", kv_out, h)
        quantized(p + ".self_attn.v_proj", kv_out, h)
        quantized(p + ".self_attn.o_proj", h, q_out)
        norm(p + ".self_attn.q_norm.weight", d)
        norm(p + ".self_attn.k_norm.weight", d)
        quantized(p + ".mlp.gate_proj", i, h)
        quantized(p + ".mlp.up_proj", i, h)
        quantized(p + ".mlp.down_proj", h, i)
    norm("model.norm.weight", h)
    return out


def tensor_bytes(rng, dtype, shape, kind, fan_in, embedding):
    count = int(np.prod(shape))
    if kind == "q":
        # independent 4-bit codes, eight per little-endian word, the first in the lowest bits
        return rng.integers(0, 2**32, size=count, dtype=np.uint64).astype("<u4").tobytes()
    # w = scale * q + bias with q uniform in [0, 15], so w spreads over about 4.6 * scale: about
    # 1/sqrt(fan_in) for the layers (activations keep their size), 0.25 for the embedding (the
    # logits spread over a few units, so greedy choices are clear)
    spread = 0.25 if embedding else 1.0 / np.sqrt(fan_in)
    if kind == "s":
        return bf16_bytes(rng.uniform(0.5, 1.5, size=count) * spread / 4.6)
    if kind == "b":
        return bf16_bytes(-7.5 * spread / 4.6 + rng.normal(0.0, 0.3 * spread / 4.6, size=count))
    return bf16_bytes(rng.uniform(0.6, 1.4, size=count))


IM_END = 151645


def steer(name, data, hidden, answer):
    """The --answer model's changes to one tensor's bytes."""
    if name == "model.norm.weight":
        values = np.zeros(hidden, dtype=np.float32)
        values[:2] = 400.0
        return bf16_bytes(values)
    if name.endswith(("o_proj.scales", "o_proj.biases", "down_proj.scales", "down_proj.biases")):
        rows = np.frombuffer(data, dtype="<u2").reshape(hidden, -1).copy()
        rows[:2] = 0  # output rows 0 and 1: nothing written to those dimensions
        return rows.tobytes()
    if not name.startswith("model.embed_tokens"):
        return data
    if name.endswith(".weight"):
        words = np.frombuffer(data, dtype="<u4").reshape(VOCAB, -1).copy()
        codes = np.full(VOCAB, 1, dtype=np.uint32)  # q0 = 1, q1 = 0
        codes[answer], codes[IM_END] = 3, 10
        words[:, 0] = (words[:, 0] & ~np.uint32(0xFF)) | codes
        return words.tobytes()
    # scales 1 and biases 0 / −1 / −10 for group 0 of every row
    table = np.frombuffer(data, dtype="<u2").reshape(VOCAB, -1).copy()
    if name.endswith(".scales"):
        table[:, 0] = np.frombuffer(bf16_bytes(np.ones(1)), dtype="<u2")[0]
    else:
        biases = np.zeros(VOCAB, dtype=np.float32)
        biases[answer], biases[IM_END] = -1.0, -10.0
        table[:, 0] = np.frombuffer(bf16_bytes(biases), dtype="<u2")
    return table.tobytes()


def write_folder(folder, geometry, seed, group_overrides=(), answer=None):
    os.makedirs(folder, exist_ok=True)
    config = config_for(geometry)
    for item in group_overrides:
        path, size = item.split("=")
        config["quantization"][path] = {"group_size": int(size), "bits": BITS}
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f, indent=2)

    rng = np.random.default_rng(seed)
    tensors = tensor_list(config)
    sizes = [int(np.prod(shape)) * (4 if dtype == "U32" else 2) for _, dtype, shape, _, _ in tensors]

    # MLX writes the data in hash-map order: a shuffled order, chosen so that the header's
    # length comes out odd (as it does in the real file).
    for attempt in range(1000):
        order = rng.permutation(len(tensors))
        header = {"__metadata__": {"format": "mlx"}}
        offset = 0
        for index in order:
            name, dtype, shape, _, _ = tensors[index]
            header[name] = {"dtype": dtype, "shape": shape,
                            "data_offsets": [offset, offset + sizes[index]]}
            offset += sizes[index]
        text = json.dumps(header, sort_keys=True, separators=(",", ":")).encode()
        if len(text) % 2 == 1:
            break
    else:
        sys.exit("no order gives an odd header length")

    with open(os.path.join(folder, "model.safetensors"), "wb") as f:
        f.write(len(text).to_bytes(8, "little"))
        f.write(text)
        for index in order:
            name, dtype, shape, kind, fan_in = tensors[index]
            data = tensor_bytes(rng, dtype, shape, kind, fan_in, name.startswith("model.embed"))
            if answer is not None:
                data = steer(name, data, config["hidden_size"], answer)
            assert len(data) == sizes[index]
            f.write(data)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("--geometry", choices=sorted(GEOMETRIES), default="tiny")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--group-override", action="append", default=[])
    parser.add_argument("--answer", type=int)
    args = parser.parse_args()
    write_folder(args.folder, args.geometry, args.seed, args.group_override, args.answer)


if __name__ == "__main__":
    main()
