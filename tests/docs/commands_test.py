#!/usr/bin/env python3
"""Every command line of the docs' sh blocks that runs one of our programs,
scripts or make targets names only options and targets that exist: long
options against the program's --help (the built programs, paths in
QUARNELMIGRATE, QUARNELVERIFY, QUARNELSIM), make targets against the Makefile.
An option the text names in a code span must be one of the programs' too.

  commands_test.py SOURCE_DIR
"""
import importlib.machinery
import importlib.util
import os
import re
import shlex
import sys

ROOT = os.path.abspath(sys.argv[1])
PAGES = ["README.md", "deploy/README.md"] + sorted(
    "docs/" + f for f in os.listdir(os.path.join(ROOT, "docs")) if f.endswith(".md"))


def load_completion():
    # The completion reads the option rows of a --help; so does this test.
    path = os.path.join(ROOT, "scripts", "completion")
    loader = importlib.machinery.SourceFileLoader("completion", path)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("completion", loader))
    loader.exec_module(module)
    return module


completion = load_completion()


def long_options(program):
    return {n for names, _ in completion.options(program) for n in names if n.startswith("--")}


def make_targets():
    with open(os.path.join(ROOT, "Makefile")) as f:
        text = f.read()
    return set(re.findall(r"^([a-z][a-z0-9_-]*):(?!=)", text, flags=re.M))


MIGRATE = long_options(os.environ["QUARNELMIGRATE"])
OPTIONS = {
    "quarnelmigrate": MIGRATE,
    "quarnelverify": long_options(os.environ["QUARNELVERIFY"]),
    "quarnelsim": long_options(os.environ["QUARNELSIM"]),
    # It hands quarnelmigrate's options on.
    "quarnelmigrate-parallel": long_options(os.path.join(ROOT, "scripts", "migrate-parallel")) | MIGRATE,
    "render": long_options(os.path.join(ROOT, "deploy", "render")),
}
TARGETS = make_targets()


def program_of(word):
    base = os.path.basename(word)
    if base == "migrate-parallel":
        return "quarnelmigrate-parallel"
    if base == "render" and word.startswith("deploy/"):
        return "render"
    return base if base in OPTIONS else None


def commands(path):
    """(line number, words) of every command in the page's sh blocks."""
    with open(os.path.join(ROOT, path)) as f:
        lines = f.read().split("\n")
    out, in_sh, cmd, start = [], False, "", 0
    for i, line in enumerate(lines, 1):
        if line.startswith("```"):
            in_sh = not in_sh and line.strip() == "```sh"
            continue
        if not in_sh:
            continue
        if not cmd:
            start = i
        if line.endswith("\\"):
            cmd += line[:-1] + " "
            continue
        cmd += line
        words = shlex.split(cmd, comments=True)
        cmd = ""
        # Commands joined by && ; | and redirections: each checked alone.
        part = []
        for w in words + ["&&"]:
            if w in ("&&", "||", ";", "|"):
                if part:
                    out.append((start, part))
                part = []
            elif w.startswith(">") or (part and part[-1] == ">"):
                part.append(">")
            else:
                part.append(w)
    return out


def check(program, args):
    """What is wrong in one command's arguments."""
    errors = []
    if program == "make":
        for a in args:
            if "=" not in a and not a.startswith("-") and a not in TARGETS:
                errors.append(f"make target {a} is not in the Makefile")
        return errors
    for a in args:
        if a.startswith("--"):
            name = a.split("=", 1)[0]
            if name not in OPTIONS[program]:
                errors.append(f"{program} does not take {name}")
    return errors


# Code spans that run another tool, whose options are its own.
OTHER_TOOLS = {"cmake", "kubectl", "docker", "git", "npm", "apt-get"}


def span_errors(path):
    """Options named in the page's code spans (outside its fenced blocks)
    that no program of ours takes."""
    with open(os.path.join(ROOT, path)) as f:
        text = re.sub(r"^```.*?^```", "", f.read(), flags=re.M | re.S)
    every = set().union(*OPTIONS.values())
    errors = []
    for span in re.findall(r"`([^`\n]+)`", text):
        if span.split()[0] in OTHER_TOOLS:
            continue
        for name in re.findall(r"(?<![\w-])--[a-z][a-z0-9-]*", span):
            if name not in every:
                errors.append(f"{path}: `{span}` names {name}, which no program takes")
    return errors


def main():
    checked, errors = 0, []
    for path in PAGES:
        for line, words in commands(path):
            program, args = None, []
            if words[0] == "make":
                program, args = "make", words[1:]
            elif program_of(words[0]):
                program, args = program_of(words[0]), words[1:]
            elif words[:2] == ["docker", "run"]:
                # The image runs quarnelmigrate, or the program --entrypoint names.
                image = next((i for i, w in enumerate(words) if w.startswith("quarnelmigrate:")), None)
                if image is not None:
                    entry = words[words.index("--entrypoint") + 1] if "--entrypoint" in words else "quarnelmigrate"
                    program, args = program_of(entry), words[image + 1:]
            if program is None:
                continue
            checked += 1
            errors += [f"{path}:{line}: {e}" for e in check(program, [a for a in args if a != ">"])]
        if path != "deploy/README.md":  # it names docker's and kubectl's options too
            errors += span_errors(path)
    for e in errors:
        print("FAIL:", e)
    print(f"{checked} command lines checked")
    if checked < 10:
        print("FAIL: fewer command lines than the docs hold; the reading of the sh blocks broke")
        return 1
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
