"""Renders a model folder's chat template as the Python tokenizers library does (Jinja2 in a
sandbox, trim_blocks and lstrip_blocks, loop controls, the tojson filter), for the tokenizer
tests' byte-for-byte comparison.

    /usr/bin/python3 render-chat.py TOKENIZER_CONFIG.json MESSAGES.json OUTPUT.txt

MESSAGES holds {"messages": [...], "add_generation_prompt": bool, plus any extra context}.
"""
import json
import sys

import jinja2
import jinja2.ext
import jinja2.sandbox


def raise_exception(message):
    raise jinja2.exceptions.TemplateError(message)


def tojson(value, ensure_ascii=False, indent=None, separators=None, sort_keys=False):
    return json.dumps(value, ensure_ascii=ensure_ascii, indent=indent, separators=separators,
                      sort_keys=sort_keys)


def main():
    config_file, messages_file, output_file = sys.argv[1:4]
    with open(config_file, encoding="utf-8") as f:
        template = json.load(f)["chat_template"]
    with open(messages_file, encoding="utf-8") as f:
        context = json.load(f)
    env = jinja2.sandbox.ImmutableSandboxedEnvironment(
        trim_blocks=True, lstrip_blocks=True, extensions=[jinja2.ext.loopcontrols])
    env.filters["tojson"] = tojson
    env.globals["raise_exception"] = raise_exception
    rendered = env.from_string(template).render(**context)
    with open(output_file, "w", encoding="utf-8", newline="") as f:
        f.write(rendered)


if __name__ == "__main__":
    main()
