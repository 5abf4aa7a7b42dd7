#!/usr/bin/env python3
"""Tagsmith benchmark: generates its inputs (deterministic, seeded), checks that every peer tool
writes byte-identical output, times everything side by side with hyperfine, measures peak memory
with /usr/bin/time, and writes docs/performance.md with a chart (docs/performance.png).

    python3 bench/bench.py --cores 0,1  # the full suite on two pinned cores (23 minutes
                                        # here, most of it the slow peers' seven runs each)
    python3 bench/bench.py --cores 0,1 --peers-once
                                        # every table, each peer timed once (about 10 minutes)
    python3 bench/bench.py --quick      # inputs at 1/16 size, fewer runs: a smoke test
    python3 bench/bench.py --cores 0 --windows build/mingw-x64/tagsmith.exe build/mingw-x86/tagsmith.exe
                                        # only the Windows builds under Wine, against Linux's and
                                        # a MinGW copy program, in pairs (about a minute)

A full run rewrites docs/performance.md less its Windows section, which --windows rewrites.

Needs hyperfine, GNU time, gnuplot, sed, mawk, gawk, perl and python3 (Debian packages).
"""

import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
MiB = 1 << 20

WORDS = ["int", "return", "const", "auto", "for", "if", "std::string", "value", "count",
         "index", "buffer", "else", "while", "static", "void", "size_t", "nullptr", "true",
         "false", "namespace", "{", "}", "(x)", "[i]", "+=", "==", "0", "1", "42", "//"]


def sh(cmd, **kw):
    return subprocess.run(cmd, shell=isinstance(cmd, str), check=True, **kw)


def chunk_of_lines(rng, size, maxwords=10):
    lines, n = [], 0
    while n < size:
        k = rng.randint(0, maxwords)
        line = "    " * rng.randint(0, 3) + " ".join(rng.choice(WORDS) for _ in range(k))
        lines.append(line + (";" if k else ""))
        n += len(lines[-1]) + 1
    return "\n".join(lines) + "\n"


def write_repeated(path, chunk, total, inserts):
    """Writes chunk again and again up to total bytes, with inserts[i] after repetition i."""
    with open(path, "w") as f:
        written, i = 0, 0
        while written < total:
            f.write(chunk)
            written += len(chunk)
            if i in inserts:
                f.write(inserts[i])
                written += len(inserts[i])
            i += 1


class Workload:
    def __init__(self, key, title, input_path, rules, size, rules_file=None, peers=True):
        self.key, self.title, self.input, self.rules, self.size = key, title, input_path, rules, size
        self.rules_file, self.peers = rules_file, peers


def make_inputs(work, scale, seed):
    rng = random.Random(seed)
    rules = [("define BUILD_NUMBER ", "#define BUILD_NUMBER {BuildNr}")]
    # Twenty rules as a stamping job has them: some alike, most not.
    distinct = ["FILEVERSION ", "PRODUCTVERSION ", "VALUE \"FileVersion\"", "AssemblyVersion(",
                "AssemblyFileVersion(", "\"version\":", "<Version>", "__version__ = ",
                "set(PROJECT_BUILD ", "BUILD_ID=", "Build: "]
    rules += [(p, p + "{BuildNr}") for p in distinct]
    rules += [(f"STAMP_{k:02d}:", f"STAMP_{k:02d}: {{BuildNr}}") for k in range(1, 9)]
    build = [("Build: ", "Build: {BuildNr}")]
    # The dense workloads' rule last of 20, and of 1,000: every earlier rule is tried first.
    build20 = [r for r in rules if r[0] != "Build: "] + build
    build1000 = [(f"RULE_{k:04d}: ", f"RULE_{k:04d}: {{BuildNr}}") for k in range(999)] + build
    (work / "n.txt").write_text("0\n")
    for name, rs in (("rules1.txt", rules[:1]), ("rules20.txt", rules[1:] + rules[:1]),
                     ("rules_build.txt", build), ("rules_build20.txt", build20),
                     ("rules_build1000.txt", build1000)):
        (work / name).write_text(f"{work}/n.txt\n" + "".join(f"{p}->:{l}\n" for p, l in rs))

    size_a = (1024 * MiB) // scale
    chunk = chunk_of_lines(rng, 8 * MiB)
    reps = max(1, size_a // len(chunk))
    # Rare matches: a handful of stamped lines spread through the file.
    inserts = {i: f"#define BUILD_NUMBER 0\n  STAMP_{1 + i % 8:02d}: 0\n  BUILD_ID=0\n"
               for i in range(0, reps, max(1, reps // 6))}
    write_repeated(work / "a.txt", chunk, size_a, inserts)

    size_c = (512 * MiB) // scale
    long_lines = [chunk_of_lines(rng, MiB).replace("\n", " ")[: MiB - 1] for _ in range(4)]
    with open(work / "c.txt", "w") as f:
        for i in range(max(1, size_c // MiB)):
            line = long_lines[i % 4]
            if i % 97 == 3:
                line = line[: len(line) // 2] + "define BUILD_NUMBER 0" + line[len(line) // 2:]
            f.write(line + "\n")

    # Lines of 10 MiB, longer than any block: to a file they go out in pieces, taken back where a
    # rule matches; to /dev/null the whole line is held before it can be judged.
    size_h = (200 * MiB) // scale
    line_h = max(1, 10 * MiB // scale)
    with open(work / "h.txt", "w") as f:
        for i in range(max(1, size_h // line_h)):
            line = (long_lines[i % 4] * (line_h // len(long_lines[0]) + 1))[: line_h - 1]
            if i % 7 == 3:
                line = line[: len(line) // 2] + "define BUILD_NUMBER 0" + line[len(line) // 2:]
            f.write(line + "\n")

    header = ["// version.h", "#pragma once", ""] + [f"#define APP_FEATURE_{i} 1" for i in range(15)]
    header += ["#define BUILD_NUMBER 0", ""]
    (work / "d.h").write_text("\n".join(header[:20]) + "\n")

    # Dense matches: the same kind of short lines, each (e) or every tenth (f) ending in a stamp.
    size_ef = (64 * MiB) // scale
    lines = chunk_of_lines(rng, 8 * MiB // scale).split("\n")[:-1]
    for key, every in (("e", 1), ("f", 10)):
        text = "\n".join(l + " // Build: 0" if i % every == 0 else l for i, l in enumerate(lines))
        write_repeated(work / f"{key}.txt", text + "\n", size_ef, {})

    def wl(key, title, name, rs, rules_file, peers=True):
        return Workload(key, title, work / name, rs, os.path.getsize(work / name), work / rules_file,
                        peers)
    return [
        wl("a", f"(a) {size_a // MiB} MiB of short lines, one rule, rare matches", "a.txt",
           rules[:1], "rules1.txt"),
        wl("b", "(b) the same, 20 rules", "a.txt", rules[1:] + rules[:1], "rules20.txt"),
        wl("c", f"(c) {size_c // MiB} MiB of 1 MiB lines, one rule", "c.txt", rules[:1],
           "rules1.txt"),
        wl("h", f"(h) {size_h // MiB} MiB of {line_h / MiB:g} MiB lines, one rule", "h.txt",
           rules[:1], "rules1.txt"),
        wl("e", f"(e) {size_ef // MiB} MiB of short lines, every line replaced", "e.txt", build,
           "rules_build.txt"),
        wl("f", f"(f) {size_ef // MiB} MiB of short lines, one line in ten replaced", "f.txt",
           build, "rules_build.txt"),
        wl("e20", "(e20) (e) with 20 rules, the matching one last", "e.txt", build20,
           "rules_build20.txt"),
        wl("f20", "(f20) (f) with 20 rules, the matching one last", "f.txt", build20,
           "rules_build20.txt"),
        # The peers take minutes with a thousand rules a line: Tagsmith against itself only.
        wl("g", "(g) (f) with 1,000 rules, the matching one last", "f.txt", build1000,
           "rules_build1000.txt", peers=False),
    ]


def peer_scripts(work, wl):
    """Shell commands of each peer doing the same whole-line replacement (number 42)."""
    pairs = [(p, l.replace("{BuildNr}", "42")) for p, l in wl.rules]
    sed = ";".join(f"/{p}/{{s/.*/{l}/;b}}" for p, l in pairs)
    q = [(p.replace('"', '\\"'), l.replace('"', '\\"')) for p, l in pairs]  # in "..." literals
    awk = "{ " + " ".join(f'if (index($0, "{p}")) {{ print "{l}"; next }}' for p, l in q) + \
          " print }"
    perl_tests = " ".join(f'if (index($_, "{p}") >= 0) {{ print "{l}\\n"; next }}' for p, l in q)
    (work / f"peer_{wl.key}.awk").write_text(awk + "\n")
    (work / f"peer_{wl.key}.pl").write_text(f"while (<STDIN>) {{ {perl_tests} print; }}\n")
    py = ["import sys", f"rules = {[(p.encode(), (l + chr(10)).encode()) for p, l in pairs]!r}",
          "out = sys.stdout.buffer", "for line in sys.stdin.buffer:",
          "    for p, l in rules:", "        if p in line:", "            out.write(l)",
          "            break", "    else:", "        out.write(line)"]
    (work / f"peer_{wl.key}.py").write_text("\n".join(py) + "\n")
    inp = wl.input
    return {
        "sed": f"sed '{sed}' {inp}",
        "mawk": f"mawk -f {work}/peer_{wl.key}.awk {inp}",
        "gawk": f"LC_ALL=C gawk -f {work}/peer_{wl.key}.awk {inp}",
        "perl": f"perl {work}/peer_{wl.key}.pl < {inp}",
        "python3": f"python3 {work}/peer_{wl.key}.py < {inp}",
    }


def needs_shell(cmd):
    """Whether a command line needs a shell: redirections, pipes, quotes, variables, globs or a
    leading VAR=value."""
    words = cmd.split()
    return any(c in cmd for c in "<>|&;$`*?()[]{}'\"~\\") or bool(words and "=" in words[0])


def hyperfine(commands, runs, prepare=None, shell=True, warmup=1):
    """Runs hyperfine on {name: command}; returns {name: median seconds}. Commands that need no
    shell run without one (-N): hyperfine's subtraction of a shell's start can make a run of a few
    milliseconds zero, or less."""
    if shell and not any(needs_shell(c) for c in list(commands.values()) + [prepare or ""]):
        shell = False
    # One file per process: two runs on one machine would read each other's results.
    out = Path(os.environ.get("TMPDIR", "/tmp")) / f"tagsmith-bench-{os.getpid()}.json"
    args = ["hyperfine", "--style", "basic", "--runs", str(runs), "--warmup", str(warmup),
            "--export-json", str(out)]
    if not shell:
        args.append("-N")
    for name, cmd in commands.items():
        if prepare:
            args += ["--prepare", prepare]
        args += ["--command-name", name, cmd]
    sh(args, stdout=sys.stderr)
    results = json.loads(out.read_text())["results"]
    out.unlink()
    return {r["command"]: statistics.median(r["times"]) for r in results}


def hyperfine_rounds(commands, rounds, runs, shell=True, warmup=1, prepare=None):
    """hyperfine in rounds, every command in each, for figures that drift on a shared machine:
    {name: median over the rounds of the round's median}, and {name: median over the rounds of
    the round's ratio to the first command}."""
    per_round = [hyperfine(commands, runs, prepare, shell=shell, warmup=warmup)
                 for _ in range(rounds)]
    first = next(iter(commands))
    medians = {k: statistics.median(r[k] for r in per_round) for k in commands}
    ratios = {k: statistics.median(r[k] / r[first] for r in per_round) for k in commands}
    return medians, ratios


STREAM_BLOCKS_KIB = (128, 1024)


def check_floor_scans(work):
    """Each floor's scans are kept by the compiler (their results are used): the calls stay in
    the code, seen by objdump in a dynamic build of the same source (a static one calls them
    through the IFUNC table, by address)."""
    if not shutil.which("objdump"):
        print("objdump missing: the floors' scans are not checked", file=sys.stderr)
        return
    for src, calls, define in (("floor.c", ("memchr",), ""),
                               ("floor_safe.c", ("memchr", "strstr"), ""),
                               ("floor_safe_stream.c", ("memchr", "memmem", "memrchr"),
                                "-DBLOCK=131072"),
                               ("floor_safe_stream.c", ("memchr", "memmem", "memrchr", "memcmp",
                                                        "pread", "flistxattr", "ioctl"),
                                "-DBLOCK=131072 -DEXISTING"),
                               ("floor_safe_stream.c", ("memchr", "memmem", "memrchr", "memcmp",
                                                        "pread", "pwrite"),
                                "-DBLOCK=131072 -DEXISTING -DUNCHANGED"),
                               # memcmp: the compare at a leaf of its trie, which only the
                               # lookup of a start reaches; then the safe steps.
                               ("floor_many.c", ("memchr", "memrchr", "memcmp", "fcntl", "write",
                                                 "linkat", "pwrite", "rename"), "")):
        exe = work / "floor-check"
        sh(f"cc -O2 {define} -o {exe} {work}/{src}")
        code = subprocess.run(["objdump", "-d", str(exe)], capture_output=True, text=True).stdout
        for call in calls:
            if not any(l.split("\t")[-1].startswith("call") and f"<{call}@plt>" in l
                       for l in code.splitlines()):
                sys.exit(f"{src}: the compiler dropped its {call}: the floor does not do its work")
        os.remove(exe)


def letters(rng, lo, hi):
    return "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(lo, hi)))


def many_pattern_sets(rng, n):
    """n varied PATTERNs (random words of 6-14 letters), and n that share their first bytes."""
    varied, shared = set(), set()
    while len(varied) < n:
        varied.add(letters(rng, 6, 14))
    heads = ["get_", "set_", "config.", "build_", "version", "APP_", "is_", "has_", "on_", "make"]
    while len(shared) < n:
        shared.add(rng.choice(heads) + letters(rng, 3, 9))
    # Sorted before the shuffle: a set's order is its strings' hashes', new in every process, and
    # the same seed is to give the same PATTERNs in the same order, and so the same later draws.
    varied, shared = sorted(varied), sorted(shared)
    rng.shuffle(varied)
    rng.shuffle(shared)
    return (("varied", varied), ("prefix-sharing", shared))


def lines_with(rng, patterns, size):
    """Short lines of code-like words and a random word, every tenth holding one of patterns."""
    out, n, i = [], 0, 0
    while n < size:
        words = [rng.choice(WORDS) for _ in range(rng.randint(0, 8))]
        words.insert(rng.randint(0, len(words)), letters(rng, 4, 12))
        if i % 10 == 0:
            words.insert(rng.randint(0, len(words)), rng.choice(patterns))
        line = "    " * rng.randint(0, 2) + " ".join(words) + ";"
        out.append(line)
        n, i = n + len(line) + 1, i + 1
    return "\n".join(out) + "\n"


def rules_text(work, patterns, line="stamped {BuildNr}"):
    return f"{work}/n.txt\n" + "".join(f"{p}->:{line}\n" for p in patterns)


def check_floor_many(work, key, patterns, tagsmith, floor):
    """floor_many.c must write what tagsmith writes: with the timed rules, and with a LINE of
    its own for each rule, where a line that holds several PATTERNs shows which rule won."""
    out, nr = work / "many.out", work / "n.txt"  # the same number for both
    numbered = work / f"many{key}.numbered.rules"
    numbered.write_text(f"{work}/n.txt\n" +
                        "".join(f"{p}->:rule {i} {{BuildNr}}\n" for i, p in enumerate(patterns)))
    rules = f"{work}/many{key}.rules"
    for tagsmith_cmd, floor_cmd in ((tagsmith, floor), (tagsmith.replace(rules, str(numbered)),
                                                        floor.replace(rules, str(numbered)))):
        sh(f"rm -f {out} && echo 0 > {nr} && {tagsmith_cmd} && mv {out} {out}.tagsmith"
           f" && echo 0 > {nr} && {floor_cmd}")
        if subprocess.run(["cmp", "-s", str(out), f"{out}.tagsmith"]).returncode:
            sys.exit(f"floor_many wrote other output than tagsmith: {floor_cmd}")
        os.remove(f"{out}.tagsmith")
    numbered.unlink()


def many_inputs(work, scale, seed):
    """Writes the many-rule rows' inputs (many*.rules, .pat, .txt, the one-rule pair) and the
    hostile row's rules: [(n, kind, key, patterns)], the same files for the same seed in every
    process."""
    rng = random.Random(seed)
    size = 16 * MiB // scale
    sets = []
    for n in (1000, 10000):
        for kind, patterns in many_pattern_sets(rng, n):
            key = f"{n}{kind[0]}"
            (work / f"many{key}.rules").write_text(rules_text(work, patterns))
            (work / f"many{key}.pat").write_text("".join(p + "\n" for p in patterns))
            (work / f"many{key}.txt").write_text(lines_with(rng, patterns, size))
            # One rule, its PATTERN in every tenth line of the same kind of text.
            (work / f"many{key}.one.rules").write_text(rules_text(work, patterns[:1]))
            (work / f"many{key}.one.txt").write_text(lines_with(rng, patterns[:1], size))
            sets.append((n, kind, key, patterns))
    # Hostile: runs of a of 2,000 lengths, against 2 MB of a (one line; and lines of 999).
    lengths = list(range(1, 2001))
    rng.shuffle(lengths)
    (work / "hostile.rules").write_text(rules_text(work, ["a" * k for k in lengths], "x{BuildNr}"))
    (work / "hostile.pat").write_text("".join("a" * k + "\n" for k in lengths))
    return sets


def many_patterns(work, tagsmith, scale, seed, rounds):
    """Many rules against one, and against grep -F -f with the same PATTERNs (which finds the
    lines that hold one, not which rule is first): {title: {command: ratio to one rule}}."""
    size = 16 * MiB // scale
    out, results = work / "many.out", {}
    for n, kind, key, patterns in many_inputs(work, scale, seed):
        cmds = {"one rule": f"{tagsmith} {work}/many{key}.one.rules {work}/many{key}.one.txt "
                            f"{out}",
                "tagsmith": f"{tagsmith} {work}/many{key}.rules {work}/many{key}.txt {out}",
                "grep -F -f": f"grep -F -f {work}/many{key}.pat {work}/many{key}.txt > {out}"}
        floor = f"{work}/floor_many {work}/many{key}.rules {work}/many{key}.txt {out}"
        check_floor_many(work, key, patterns, cmds["tagsmith"], floor)
        cmds["floor_many"] = floor
        _, ratios = hyperfine_rounds(cmds, rounds=rounds, runs=3, prepare=f"rm -f {out}")
        results[f"{n:,} rules, {kind} PATTERNs, one line in ten, {size // MiB} MiB"] = ratios
        print(key, ratios, file=sys.stderr)
    # The hostile row, its rules written by many_inputs.
    for name, text in (("one line", "a" * 2000000 + "\n"), ("lines of 999", ("a" * 999 + "\n") * 2000)):
        (work / "hostile.txt").write_text(text)
        cmds = {"grep -F -f": f"grep -F -f {work}/hostile.pat {work}/hostile.txt > {out}",
                "tagsmith": f"{tagsmith} {work}/hostile.rules {work}/hostile.txt {out}"}
        _, ratios = hyperfine_rounds(cmds, rounds=rounds, runs=3, prepare=f"rm -f {out}")
        results[f"2,000 PATTERNs aaa... of lengths 1-2000, 2 MB of a in {name}"] = ratios
        print("hostile", name, ratios, file=sys.stderr)
    out.unlink(missing_ok=True)
    return results


def existing_outputs(work, tagsmith, rounds):
    """Over an existing output whose text changes (the number advances) against the same run to
    a new output, and against floor_safe_existing.c, which does what such a run must do over an
    old output; an unchanged output against cmp of the two files: {title: ratio or ratios}."""
    results = {}
    make_floor_rules(work)
    with open(work / "a.txt", "rb") as src:
        head = src.read(16 * MiB)
    inputs = [("(d) the 20-line header", work / "d.h")]
    for mib in (1, 16):
        p = work / f"exist{mib}.txt"
        text = head[: head.rfind(b"\n", 0, mib * MiB) + 1]
        if b"define BUILD_NUMBER" not in text:  # a text that changes, halfway as in 16 MiB
            half = text.rfind(b"\n", 0, len(text) // 2) + 1
            text = text[:half] + b"#define BUILD_NUMBER 0\n" + text[half:]
        p.write_bytes(text)
        inputs.append((f"{mib} MiB of short lines", p))
    for title, p in inputs:
        new, old, same = work / "exist.new", work / "exist.old", work / "exist.same"
        sh(f"{tagsmith} {work}/rules1.txt {p} {old}")
        sh(f"{tagsmith} {work}/rules1.txt {p} {same} 7")
        shutil.copy(same, work / "exist.same2")
        # The floors, over an old output and to a new one: ext4 writes a file renamed over
        # another out at once (auto_da_alloc), and frees the old one's blocks, whoever renames.
        floor_old, floor_new = work / "exist.floor.old", work / "exist.floor.new"
        floor, floor_existing = f"{work}/floor_safe_stream128", f"{work}/floor_safe_existing128"
        sh(f"{floor} {work}/rules_floor.txt {p} {floor_old}")
        cmds = {"new": f"{tagsmith} {work}/rules1.txt {p} {new}",
                "existing": f"{tagsmith} {work}/rules1.txt {p} {old}",
                "floor new": f"{floor} {work}/rules_floor.txt {p} {floor_new}",
                "floor existing": f"{floor_existing} {work}/rules_floor.txt {p} {floor_old}"}
        _, r = hyperfine_rounds(cmds, rounds=rounds, runs=10, warmup=2,
                                prepare=f"rm -f {new} {floor_new}")
        results[f"{title} over an existing output whose text changes, against a new output"] = \
            (r["existing"], r["floor existing"] / r["floor new"], r["existing"] / r["floor existing"])
        # The unchanged output's floor: floor_safe_stream.c -DUNCHANGED over its own copy of the
        # same text (the same LINE, and the number set to 7 as Tagsmith's is).
        floor_same = work / "exist.floor.same"
        shutil.copy(same, floor_same)
        cmds = {"cmp": f"cmp {same} {work}/exist.same2",
                "unchanged": f"{tagsmith} {work}/rules1.txt {p} {same} 7",
                "floor": f"{work}/floor_safe_unchanged128 {work}/rules_floor.txt {p} {floor_same} 7"}
        _, r = hyperfine_rounds(cmds, rounds=rounds, runs=10, warmup=2)
        results[f"{title}, the output unchanged (left untouched), against cmp of both files"] = \
            (r["unchanged"], r["floor"], r["unchanged"] / r["floor"])
        floor_same.unlink()
        print(title, results, file=sys.stderr)
        for f in (new, old, same, work / "exist.same2", floor_old, floor_new):
            f.unlink(missing_ok=True)
    return results


def long_lines(work, tagsmith, rounds):
    """A line of 100 MiB to a new file, against cat: one that no rule matches, and one whose
    PATTERN is at its very end (its bytes go out, then the output is cut back to its start):
    {title: (ratio to cat, peak MiB, cat's peak MiB)}. Memory is to stay under 16 MiB."""
    size = 100 * MiB
    line = (b"abcdefghij klmnopqrstuvwxyz 0123456789 " * (size // 39 + 1))[:size]
    if not (work / "n.txt").exists():
        (work / "n.txt").write_text("0\n")
    rules, p, out = work / "rules_long.txt", work / "long.txt", work / "long.out"
    rules.write_text(rules_text(work, ["Build: "], "Build: {BuildNr}"))
    results = {}
    for name, text in (("that no rule matches", line),
                       ("with a PATTERN at its end", line[:-12] + b"Build: 0    ")):
        p.write_bytes(text + b"\nshort line\n")
        cmds = {"cat": f"cat {p} > {out}", "tagsmith": f"{tagsmith} {rules} {p} {out}"}
        _, ratios = hyperfine_rounds(cmds, rounds=rounds, runs=3, prepare=f"rm -f {out}")
        results[f"a 100 MiB line {name}, to a new file"] = (
            ratios["tagsmith"], peak_rss_mib(f"rm -f {out}; {tagsmith} {rules} {p} {out}"),
            peak_rss_mib(f"rm -f {out}; cat {p} > {out}"))
        print(name, results, file=sys.stderr)
    p.unlink()
    out.unlink(missing_ok=True)
    return results


def render_long_lines(results):
    return [f"| {title} | memory under 16 MiB, within 1.5x of cat | {x:.2f}x cat, {rss:.1f} MiB "
            f"(cat {cat:.1f} MiB) |" for title, (x, rss, cat) in results.items()]


def render_new(many, existing):
    L = ["## Many rules, and existing outputs", "",
         "Ratios of medians, every command timed in the same rounds. `grep -F -f` finds the lines "
         "that hold one of the PATTERNs (it writes them), not which rule is first: the same "
         "search, less the choice of the rule. `floor_many.c` does only the work a many-rule row "
         "needs (read the rules, a hashed filter of the PATTERNs' first bytes probed every few "
         "bytes, a trie of the PATTERNs keyed by up to eight bytes a level in one hashed table, "
         "so that PATTERNs that share a head split in the bytes after it, the lowest rule of a "
         "line chosen, the lines written, the safe steps of `floor_safe.c`): where it too is far "
         "past 2x of one rule, the target is past what the work costs.", "",
         "| workload | target | measured |", "|---|---|---|"]
    for title, r in many.items():
        if "one rule" in r:
            floor = (f"; {r['tagsmith'] / r['floor_many']:.2f}x floor_many.c "
                     f"({r['floor_many']:.2f}x one rule)" if "floor_many" in r else "")
            L.append(f"| {title} | within 2x of one rule; faster than grep -F -f | "
                     f"{r['tagsmith']:.2f}x one rule; {r['tagsmith'] / r['grep -F -f']:.2f}x "
                     f"grep -F -f{floor} |")
        else:
            L.append(f"| {title} | within 2x of grep -F -f | {r['tagsmith']:.2f}x grep -F -f |")
    for title, x in existing.items():
        if isinstance(x, (list, tuple)) and "unchanged" in title:
            L.append(f"| {title} | within 1.1x | {x[0]:.2f}x (floor_safe_stream.c -DUNCHANGED, "
                     f"which reads and searches the input, compares, saves the number and writes "
                     f"no file: {x[1]:.2f}x cmp; Tagsmith against it: {x[2]:.2f}x) |")
        elif isinstance(x, (list, tuple)):
            L.append(f"| {title} | within 1.1x | {x[0]:.2f}x (floor_safe_existing.c over the old "
                     f"file against floor_safe_stream.c to a new one: {x[1]:.2f}x; Tagsmith against "
                     f"floor_safe_existing.c: {x[2]:.2f}x) |")
        else:
            L.append(f"| {title} | within 1.1x | {x:.2f}x |")
    return L + [""]


def make_floor_rules(work):
    """The rules of the floors and of the Tagsmith runs they are held against, each with a
    build-number file of its own."""
    for name in ("floor", "tagsmith"):
        (work / f"n_{name}.txt").write_text("0\n")
        (work / f"rules_{name}.txt").write_text(
            f"{work}/n_{name}.txt\ndefine BUILD_NUMBER ->:#define BUILD_NUMBER {{BuildNr}}\n")


def small_inputs(work, tagsmith, out, quick):
    """1 MiB and 16 MiB to a new file against cat and the lean safe floors: [(MiB, Tagsmith /
    cat, best floor / cat, its block in KiB)]."""
    # Small inputs to a new file, where the start and the first buffer's pages weigh most: in
    # rounds, as (d), since such short runs drift.
    small = []
    make_floor_rules(work)
    with open(work / "a.txt", "rb") as src:
        head = src.read(16 * MiB)
    for mib in (1, 16):
        p = work / f"small{mib}.txt"
        p.write_bytes(head[: head.rfind(b"\n", 0, mib * MiB) + 1])
        # Against cat, and against the least safe replacement that reads the input in blocks
        # (floor_safe_stream.c, with 128 KiB and with 1 MiB blocks: the better of the two per
        # size is the floor), which must write what tagsmith writes.
        floor_out = work / "small.floor"
        floors = {f"floor_safe_stream{k}": f"{work}/floor_safe_stream{k}" for k in STREAM_BLOCKS_KIB}
        for exe in floors.values():
            for name in ("floor", "tagsmith"):
                (work / f"n_{name}.txt").write_text("0\n")
            sh(f"{exe} {work}/rules_floor.txt {p} {floor_out}")
            sh(f"{tagsmith} {work}/rules_tagsmith.txt {p} {out}")
            if subprocess.run(["cmp", "-s", str(out), str(floor_out)]).returncode:
                sys.exit(f"{exe} wrote other output than tagsmith")
        os.remove(floor_out)
        cmds = {"cat": f"cat {p} > {out}"}
        cmds.update({k: f"{v} {work}/rules_floor.txt {p} {out}" for k, v in floors.items()})
        cmds["tagsmith"] = f"{tagsmith} {work}/rules_tagsmith.txt {p} {out}"
        _, ratios = hyperfine_rounds(cmds, rounds=5 if not quick else 2, runs=20, warmup=3,
                                     prepare=f"rm -f {out}")
        best = min(floors, key=lambda k: ratios[k])
        small.append((mib, ratios["tagsmith"], ratios[best], best.removeprefix("floor_safe_stream")))
        os.remove(p)
    return small


def cpu_list(text):
    """The CPUs of a list as taskset -c takes it ("0,1", "2-3")."""
    cpus = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return cpus


def peak_rss_mib(cmd):
    r = subprocess.run(["/usr/bin/time", "-f", "%M", "bash", "-c", cmd], capture_output=True,
                       text=True, check=True)
    return int(r.stderr.strip().splitlines()[-1]) / 1024


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="1/16 of the sizes and fewer runs")
    ap.add_argument("--work", default=str(ROOT / "bench" / "out"), help="scratch directory")
    ap.add_argument("--tagsmith", help="the executable (default: build the release preset)")
    ap.add_argument("--seed", type=int, default=20261222)
    ap.add_argument("--no-docs", action="store_true", help="print only, leave docs/ alone")
    ap.add_argument("--render-from", help="only render the report from a saved results.json")
    ap.add_argument("--only-new", action="store_true",
                    help="only the many-rule and existing-output rows, printed as markdown")
    ap.add_argument("--only-long-lines", action="store_true",
                    help="only the 100 MiB lines, printed as markdown rows")
    ap.add_argument("--windows", nargs="+", metavar="EXE",
                    help="only time these Windows builds under Wine on workloads (a) and (d)")
    ap.add_argument("--peers-once", action="store_true",
                    help="each peer timed by its checked run to a file, and once to /dev/null "
                    "if within 3x of the fastest peer: every table, in a fraction of the time")
    ap.add_argument("--cores", help="pin the whole run (hyperfine, the commands, wineserver) to "
                    "these CPUs, as taskset -c takes them: 0,1 or 2-3")
    a = ap.parse_args()
    if a.cores:
        # Children inherit the mask: every timed command runs on these cores and no other.
        os.sched_setaffinity(0, cpu_list(a.cores))
    started = time.monotonic()
    if a.render_from:
        publish(json.loads(Path(a.render_from).read_text()), Path(a.work), a.no_docs)
        return
    scale, runs, peer_runs = (16, 3, 2) if a.quick else (1, 7, 3)

    work = Path(a.work)
    work.mkdir(parents=True, exist_ok=True)
    if a.windows:
        tagsmith = Path(a.tagsmith).resolve() if a.tagsmith else ROOT / "build/release/tagsmith"
        windows(work, tagsmith, [Path(e).resolve() for e in a.windows], scale, runs, a)
        print(f"the run took {(time.monotonic() - started) / 60:.1f} minutes", file=sys.stderr)
        return
    if a.tagsmith:
        tagsmith = Path(a.tagsmith).resolve()
    else:
        sh(f"cd {ROOT} && cmake --preset default >/dev/null && cmake --build --preset default "
           "--target tagsmith >/dev/null")
        tagsmith = ROOT / "build" / "release" / "tagsmith"
    (work / "noop.c").write_text("int main(void) { return 0; }\n")
    sh(f"cc -O2 -o {work}/noop {work}/noop.c")
    (work / "floor.c").write_text(FLOOR_C)
    sh(f"cc -O2 -o {work}/floor {work}/floor.c")
    (work / "floor_safe.c").write_text(FLOOR_SAFE_C)
    (work / "floor_safe_stream.c").write_text(FLOOR_SAFE_STREAM_C)
    for kib in STREAM_BLOCKS_KIB:
        sh(f"cc -O2 -static -DBLOCK={kib * 1024} -o {work}/floor_safe_stream{kib} "
           f"{work}/floor_safe_stream.c")
    sh(f"cc -O2 -static -DBLOCK=131072 -DEXISTING -o {work}/floor_safe_existing128 "
       f"{work}/floor_safe_stream.c")
    sh(f"cc -O2 -static -DBLOCK=131072 -DEXISTING -DUNCHANGED -o {work}/floor_safe_unchanged128 "
       f"{work}/floor_safe_stream.c")
    # Static, as tagsmith is: a dynamic floor would pay the loader and call memmem through the PLT.
    sh(f"cc -O2 -static -o {work}/floor_safe {work}/floor_safe.c")
    (work / "floor_many.c").write_text(FLOOR_MANY_C)
    sh(f"cc -O2 -static -o {work}/floor_many {work}/floor_many.c")
    check_floor_scans(work)
    if a.only_long_lines:
        print("\n".join(render_long_lines(long_lines(work, tagsmith, 5 if not a.quick else 2))))
        return

    print("generating inputs ...", file=sys.stderr)
    workloads = make_inputs(work, scale, a.seed)
    out = work / "out.txt"
    rows = {}  # (workload key, sink) -> {tool: (median, rss)}
    rounds = 5 if not a.quick else 2
    if a.only_new:
        print("\n".join(render_new(many_patterns(work, tagsmith, scale, a.seed, rounds),
                                    existing_outputs(work, tagsmith, rounds))))
        for mib, x, floor, kib in small_inputs(work, tagsmith, out, a.quick):
            print(f"| {mib} MiB of short lines to a new file | within 1.05x of the lean safe floor "
                  f"| {x / floor:.2f}x (floor_safe_stream.c with {kib} KiB blocks: {floor:.2f}x "
                  f"cat; Tagsmith {x:.2f}x cat) |")
        return

    for wl in workloads:
        rules = wl.rules_file
        peers = peer_scripts(work, wl) if wl.peers else {}
        # The same job, checked: every peer must write what tagsmith writes with Number 42.
        sh([str(tagsmith), str(rules), str(wl.input), str(work / "expected.txt"), "42"])
        peer_secs = {}
        for name, cmd in peers.items():
            out.unlink(missing_ok=True)  # to a new file, as the timed runs
            t0 = time.monotonic()
            sh(f"{cmd} > {out}")
            peer_secs[name] = time.monotonic() - t0
            if subprocess.run(["cmp", "-s", str(out), str(work / "expected.txt")]).returncode:
                sys.exit(f"{name} wrote other output than tagsmith for workload {wl.key}")
        os.remove(work / "expected.txt")
        for sink in ("file", "null"):
            target = str(out) if sink == "file" else "/dev/null"
            prepare = f"rm -f {out}" if sink == "file" else None
            cmds = {"cat": f"cat {wl.input} > {target}",
                    "tagsmith": f"{tagsmith} {rules} {wl.input} {target}",
                    "floor": f"{work}/floor < {wl.input} > {target}"}
            # One run of each in turn, round after round: the machine's speed drifts over the
            # seconds that all the runs of one command take, which moved these ratios by a third.
            times, _ = hyperfine_rounds(cmds, rounds=runs, runs=1, prepare=prepare)
            # The slow peers take minutes a run on the full inputs: fewer runs for them. With
            # --peers-once, a peer's figure to a file is its checked run, and to /dev/null only
            # the peers within 3x of the fastest one run (once): the others cannot be the closest.
            for k, v in peers.items():
                if a.peers_once and sink == "file":
                    times[k] = peer_secs[k]
                    continue
                if a.peers_once and peer_secs[k] > 3 * min(peer_secs.values()):
                    continue
                n = 1 if a.peers_once or peer_secs[k] >= 20 else peer_runs
                times.update(hyperfine({k: f"{v} > {target}"}, n, prepare, warmup=0))
            rss = {"tagsmith": peak_rss_mib(f"{tagsmith} {rules} {wl.input} {target}"),
                   "cat": peak_rss_mib(f"cat {wl.input} > {target}")}
            rows[(wl.key, sink)] = {t: (times[t], rss.get(t)) for t in times}
            print(wl.key, sink, {t: round(v, 3) for t, v in times.items()}, file=sys.stderr)

    # What each search variant gains: the same runs with each variant the CPU has forced (an x86
    # build runs those the CPU has; TAGSMITH_SEARCH names one).
    flags = set(Path("/proc/cpuinfo").read_text().split()) if Path("/proc/cpuinfo").exists() else set()
    variants = ["portable"] + [v for v in ("sse2", "ssse3", "avx2") if v in flags]
    variants += ["avx2rare"] if "avx2" in flags else []
    variant_rows = {}
    for wl in workloads:
        cmds = {v: f"TAGSMITH_SEARCH={v} {tagsmith} {wl.rules_file} {wl.input} /dev/null"
                for v in variants}
        medians, ratios = hyperfine_rounds(cmds, rounds=5, runs=3 if not a.quick else 2)
        variant_rows[wl.key] = {v: (medians[v], ratios[v]) for v in variants}
        print(wl.key, "variants", variant_rows[wl.key], file=sys.stderr)

    # (d) start-up: a 20-line header, many runs, against a C program that does nothing.
    # In ten rounds of 30 runs each, since the time of a start drifts more than its cost.
    d_runs = dict(rounds=10 if not a.quick else 3, runs=30, shell=False, warmup=5)
    d = hyperfine_rounds({"noop": f"{work}/noop",
                          "tagsmith": f"{tagsmith} {work}/rules1.txt {work}/d.h {work}/d.out"},
                         **d_runs)
    d_null = hyperfine_rounds({"noop": f"{work}/noop",
                               "tagsmith": f"{tagsmith} {work}/rules1.txt {work}/d.h /dev/null"},
                              **d_runs)
    # The same job done by the least safe program (floor_safe.c), each with a build-number file
    # of its own: over an existing output, and to a new one. Their outputs must agree.
    for name in ("floor", "tagsmith"):
        (work / f"n_{name}.txt").write_text("0\n")
        (work / f"rules_{name}.txt").write_text(
            f"{work}/n_{name}.txt\ndefine BUILD_NUMBER ->:#define BUILD_NUMBER {{BuildNr}}\n")
    safe = {"floor_safe": f"{work}/floor_safe {work}/rules_floor.txt {work}/d.h {work}/d.floor",
            "tagsmith": f"{tagsmith} {work}/rules_tagsmith.txt {work}/d.h {work}/d.stamped"}
    for cmd in safe.values():
        sh(cmd)
    if subprocess.run(["cmp", "-s", str(work / "d.floor"), str(work / "d.stamped")]).returncode:
        sys.exit("floor_safe wrote other output than tagsmith")
    d_safe = {"existing": hyperfine_rounds(safe, **d_runs)[1]["tagsmith"],
              "new": hyperfine_rounds(safe, **d_runs,
                                      prepare=f"rm -f {work}/d.floor {work}/d.stamped")[1]["tagsmith"]}

    # The system calls of one such run, exit included, where strace is at hand; with a
    # build-number file of its own, so that the others' numbers stay in step.
    syscalls = {}
    if shutil.which("strace"):
        (work / "n_trace.txt").write_text("0\n")
        (work / "rules_trace.txt").write_text(
            f"{work}/n_trace.txt\ndefine BUILD_NUMBER ->:#define BUILD_NUMBER {{BuildNr}}\n")
        calls = work / "d.calls"
        calls.unlink(missing_ok=True)  # the first run makes it, the second runs over it
        for case, target in (("to a new output", calls), ("over an existing output", calls),
                             ("to /dev/null", "/dev/null")):
            trace = work / "strace.txt"
            sh(f"strace -f -qq -o {trace} {tagsmith} {work}/rules_trace.txt {work}/d.h {target}")
            syscalls[case] = len(trace.read_text().splitlines())
        os.remove(trace)

    # Memory as the input grows, and cost as matches grow.
    scaling = []
    chunk_src = work / "a.txt"
    for mib in (256, 1024, 4096):
        size = mib * MiB // scale
        p = work / f"grow{mib}.txt"
        with open(chunk_src, "rb") as src, open(p, "wb") as dst:
            block = src.read(64 * MiB // scale)
            for _ in range(max(1, size // len(block))):
                dst.write(block)
        t = hyperfine({"tagsmith": f"{tagsmith} {work}/rules1.txt {p} /dev/null",
                       "cat": f"cat {p} > /dev/null"}, runs=3, warmup=0)
        rss = peak_rss_mib(f"{tagsmith} {work}/rules1.txt {p} /dev/null")
        scaling.append((mib, os.path.getsize(p), t["tagsmith"], t["cat"], rss))
        os.remove(p)
    matches = []
    base_chunk = chunk_of_lines(random.Random(a.seed), 8 * MiB)
    for every in (0, 1000, 100, 10):
        lines = base_chunk.split("\n")
        if every:
            for i in range(0, len(lines) - 1, every):
                lines[i] = "#define BUILD_NUMBER 0"
        p = work / "m.txt"
        text = "\n".join(lines)
        write_repeated(p, text, 256 * MiB // scale, {})
        t = hyperfine({"tagsmith": f"{tagsmith} {work}/rules1.txt {p} /dev/null",
                       "cat": f"cat {p} > /dev/null"}, runs=3)
        matches.append((every, t["tagsmith"], t["cat"], os.path.getsize(p)))
        os.remove(p)

    small = small_inputs(work, tagsmith, out, a.quick)

    results = {"workloads": [(w.key, w.title, str(w.input), w.size) for w in workloads],
               "rows": [[k[0], k[1], v] for k, v in rows.items()], "d": d, "d_null": d_null,
               "variants": variant_rows,
               "lines": {w.key: w.input.read_bytes().count(b"\n") for w in workloads
                         if w.key in ("e", "f")},
               "scaling": scaling, "matches": matches, "small": small, "d_safe": d_safe,
               "syscalls": syscalls, "quick": a.quick,
               "many": many_patterns(work, tagsmith, scale, a.seed, rounds),
               "existing": existing_outputs(work, tagsmith, rounds),
               "long_lines": long_lines(work, tagsmith, rounds),
               "scale": scale}
    (work / "results.json").write_text(json.dumps(results))
    publish(results, work, a.no_docs)
    if out.exists():
        os.remove(out)
    print(f"the whole run took {(time.monotonic() - started) / 60:.1f} minutes", file=sys.stderr)


WINDOWS_BEGIN, WINDOWS_END = "<!-- windows: bench.py --windows -->", "<!-- windows end -->"


def check_copy_win32(work, cc):
    """The copy program's main calls ReadFile and WriteFile (objdump of an unstripped build: a
    call through each one's import slot, whose address nm names)."""
    exe = work / "copy-check.exe"
    sh(f"{cc} -O2 -o {exe} {work}/copy_win32.c")
    tool = cc.removesuffix("gcc")
    slots = {}
    for line in subprocess.run([tool + "nm", str(exe)], capture_output=True,
                               text=True).stdout.splitlines():
        addr, _, name = line.partition(" I ")
        for call in ("ReadFile", "WriteFile"):
            if name in (f"__imp_{call}", f"__imp__{call}@20"):
                slots[call] = int(addr, 16)
    code = subprocess.run([tool + "objdump", "-d", str(exe)], capture_output=True,
                          text=True).stdout
    start = code.find("<main>:") if "<main>:" in code else code.find("<_main>:")
    main = code[start: code.find("\n\n", start)]
    for call in ("ReadFile", "WriteFile"):
        at = slots.get(call)
        # x64 names the slot (<__imp_ReadFile>); x86 loads or calls it by its absolute address.
        if at is None or not (f"<__imp_{call}>" in main or f"{at:#x}" in main):
            sys.exit(f"copy_win32.c: main calls no {call}: the floor does not do its work")
    os.remove(exe)


def alternating(commands, rounds, prepare):
    """Every command once in turn, round after round (one run each, none warmed up apart from
    the first round, which is dropped): {name: median}, and {name: the rounds' times}."""
    per_round = [hyperfine(commands, 1, prepare, warmup=0) for _ in range(rounds + 1)][1:]
    times = {k: [r[k] for r in per_round] for k in commands}
    return {k: statistics.median(v) for k, v in times.items()}, times


def pair_ratio(times, name, floor):
    """The median of the per-round ratios of name to floor, which ran right next to it."""
    return statistics.median(t / f for t, f in zip(times[name], times[floor]))


def windows(work, linux, exes, scale, runs, a):
    """The Windows builds under Wine against the Linux build and a MinGW copy program, on 256 MiB
    of workload (a)'s text and on (d)."""
    print("generating inputs ...", file=sys.stderr)
    workloads = {w.key: w for w in make_inputs(work, scale, a.seed)}
    out = work / "out.txt"
    # 256 MiB of (a)'s text, whole lines: its rare matches are in it.
    text = work / "a256.txt"
    with open(workloads["a"].input, "rb") as src:
        head = src.read(256 * MiB // scale)
    text.write_bytes(head[: head.rfind(b"\n") + 1])
    size = text.stat().st_size
    # A server that stays, so that no run pays its start (one that runs already serves: -p then
    # fails, which is no fault).
    subprocess.run(["wineserver", "-p"], env=dict(os.environ, WINEDEBUG="-all"))
    # The same job, checked: each build writes what Linux's writes, less its CR LF line ends.
    sh([str(linux), str(work / "rules1.txt"), str(text), str(work / "expected.txt"), "42"])
    wine = {e: f"WINEDEBUG=-all wine {e}" for e in exes}
    for e, cmd in wine.items():
        sh(f"{cmd} {work}/rules1.txt {text} {out} 42")
        if subprocess.run(f"tr -d '\\r' < {out} | cmp -s - {work}/expected.txt",
                          shell=True).returncode:
            sys.exit(f"{e} wrote other output than the Linux build")
    os.remove(work / "expected.txt")
    names = {e: f"windows-{e.parent.name}" for e in exes}
    # The floor of each build: a MinGW program of the same architecture that only copies.
    (work / "copy_win32.c").write_text(COPY_WIN32_C)
    copies = {}
    for e in exes:
        cc = "i686-w64-mingw32-gcc" if "x86" in e.parent.name else "x86_64-w64-mingw32-gcc"
        check_copy_win32(work, cc)
        exe = work / f"copy-{e.parent.name}.exe"
        sh(f"{cc} -O2 -s -o {exe} {work}/copy_win32.c")
        copies[e] = (f"copy-{e.parent.name}", f"WINEDEBUG=-all wine {exe} {text} {out}")
    prepare = f"rm -f {out}"
    # Each build right after its copy, round after round: the machine's speed drifts over the
    # seconds that all the runs of one command would take, and a ratio of neighbours does not.
    rounds = 31 if not a.quick else 5
    cmds = {"linux": f"{linux} {work}/rules1.txt {text} {out}"}
    for e in exes:
        cmds[copies[e][0]] = copies[e][1]
        cmds[names[e]] = f"{wine[e]} {work}/rules1.txt {text} {out}"
    ta, times_a = alternating(cmds, rounds, prepare)
    # The same text with CR LF line ends, as Windows files mostly have them: lines that keep
    # their line end, where (a) as it is has each LF gain a CR.
    crlf = work / "a_crlf.txt"
    sh(f"sed 's/$/\\r/' {text} > {crlf}")
    tc, times_c = alternating({k: v.replace(str(text), str(crlf)) for k, v in cmds.items()
                               if k != "linux"}, rounds, prepare)
    os.remove(crlf)
    os.remove(text)
    ratios = {(e, ends): pair_ratio(t, names[e], copies[e][0])
              for e in exes for ends, t in (("LF", times_a), ("CR LF", times_c))}
    td = hyperfine({"linux": f"{linux} {work}/rules1.txt {work}/d.h {work}/d.out",
                    **{names[e]: f"{wine[e]} {work}/rules1.txt {work}/d.h {work}/d.out"
                       for e in exes}}, runs=30 if not a.quick else 10, warmup=3)
    sh("wineserver -k", env=dict(os.environ, WINEDEBUG="-all"))
    L = [WINDOWS_BEGIN, "", "## The Windows builds under Wine", "",
         "Generated by `python3 bench/bench.py --windows" + (" --quick" if a.quick else "") +
         "`: the MinGW-w64 builds (statically linked, SSSE3 search) run under Wine " +
         subprocess.run(["wine", "--version"], capture_output=True, text=True).stdout.strip() +
         " on this machine, against the Linux build on the same input, medians of the same run. "
         "Their output is checked equal to Linux's, less the CR LF line ends. Wine adds its own "
         "cost to every file call and, above all, to starting a process (its loader, the "
         "emulated system libraries, the talk with wineserver), so these ratios bound what "
         "Windows itself would show from above; they are no Windows figures.", "",
         "| build | (a)'s text, " + f"{size / MiB:.0f} MiB, to a file | ratio to Linux | (d) a whole run on "
         "a 20-line header | ratio to Linux |", "|---|---:|---:|---:|---:|"]
    for name in ["linux"] + [names[e] for e in exes]:
        L.append(f"| {name} | {ta[name]:.3f} s | {ta[name] / ta['linux']:.2f} | "
                 f"{td[name] * 1000:.1f} ms | {td[name] / td['linux']:.1f} |")
    pinned = sorted(os.sched_getaffinity(0))
    L += ["", "Against a MinGW program of the same architecture that only copies the input to a new "
          "file in 1 MiB blocks (a page-aligned buffer, as Tagsmith's) with `ReadFile` and "
          "`WriteFile` (objdump shows both calls in its loop), under the same Wine (target: within "
          f"1.2x), with (a)'s text as it is (LF line ends, which each gain a CR) and with CR LF "
          f"line ends. Each build ran right after its copy, in {rounds} rounds, on "
          + (f"CPU {pinned[0]}" if len(pinned) == 1 else f"CPUs {','.join(map(str, pinned))}") +
          " (wineserver too); the ratio is the median of the rounds' ratios:", "",
          "| build | line ends | (a)'s text to a file | the copy | ratio to the copy | "
          "within 1.2x |", "|---|---|---:|---:|---:|---|"]
    for e in exes:
        for ends, t in (("LF", ta), ("CR LF", tc)):
            x = ratios[(e, ends)]
            L.append(f"| {names[e]} | {ends} | {t[names[e]]:.3f} s | {t[copies[e][0]]:.3f} s | "
                     f"{x:.2f} | {'yes' if x <= 1.2 else 'no'} |")
    L += ["", WINDOWS_END]
    section = "\n".join(L) + "\n"
    print(section)
    if not a.no_docs:
        doc = ROOT / "docs" / "performance.md"
        text = doc.read_text()
        if WINDOWS_BEGIN in text:
            text = text[:text.index(WINDOWS_BEGIN)] + text[text.index(WINDOWS_END) + len(WINDOWS_END) + 1:]
        doc.write_text(text.rstrip("\n") + "\n\n" + section)


def publish(results, work, no_docs):
    """Renders the report and chart from saved results (also: --render-from results.json)."""
    workloads = [Workload(k, t, Path(i), [], size) for k, t, i, size in results["workloads"]]
    rows = {(k, sink): {t: tuple(v) for t, v in r.items()} for k, sink, r in results["rows"]}
    report = render(workloads, rows, results["d"], results["d_null"], results["scaling"],
                    results["matches"], results["quick"], results["scale"], results["variants"],
                    results["lines"], results.get("small", []), results.get("d_safe", {}),
                    results.get("syscalls", {}))
    if "many" in results:
        report += "\n" + "\n".join(render_new(results["many"], results["existing"]))
    print(report)
    if not no_docs:
        (ROOT / "docs").mkdir(exist_ok=True)
        doc = ROOT / "docs" / "performance.md"
        old = doc.read_text() if doc.exists() else ""
        if WINDOWS_BEGIN in old:  # the Windows section comes from its own run: keep it
            report += "\n" + old[old.index(WINDOWS_BEGIN):]
        doc.write_text(report)
        chart(workloads, rows, work, ROOT / "docs" / "performance.png")


PEERS = ["sed", "mawk", "gawk", "perl", "python3"]

# The least that a rewriter which reads its input can do, as a yardstick: read 1 MiB blocks into a
# page-aligned buffer, look at every byte once (memchr for a byte that is not there), and write
# them, into a file through a page-aligned output buffer (Tagsmith's output offsets differ from
# the input's once a line is replaced, so it must copy), to a device straight from the input's.
# It replaces nothing, and cat does not even read: for a file, coreutils cat hands the copying to
# the kernel (copy_file_range).
COPY_WIN32_C = r"""
// The floor of workload (a) on Windows: the input copied to a new output in 1 MiB blocks with
// ReadFile and WriteFile, nothing looked at; the block page-aligned, as the file offsets are.
// copy INPUT OUTPUT
#include <windows.h>
int main(int argc, char** argv) {
    static char block[1 << 20] __attribute__((aligned(4096)));
    if (argc != 3) return 2;
    HANDLE in = CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN, NULL);
    HANDLE out = CreateFileA(argv[2], GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                             NULL);
    if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE) return 2;
    for (DWORD n, w; ReadFile(in, block, sizeof block, &n, NULL) && n;)
        if (!WriteFile(out, block, n, &w, NULL) || w != n) return 2;
    return !CloseHandle(out);
}
"""

# The safe floors' common part: the rules, the turn and the number; the end of a safe stamp.
SAFE_FLOOR_COMMON_C = r"""
#define _GNU_SOURCE
#include <fcntl.h>
#include <libgen.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

static ssize_t slurp(const char* path, char* buf, size_t size) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const ssize_t n = read(fd, buf, size - 1);
    close(fd);
    if (n >= 0) buf[n] = 0;
    return n;
}

// Reads the rules file (the number file's path, then PATTERN->:LINE with LINE ending in
// {BuildNr}) into rules, takes the turn on the number file (the same far-byte lock) and reads
// the number. Returns the number file's descriptor, or -1.
static int take_turn(const char* path, char* rules, size_t size, char** pattern, char** line,
                     unsigned long* number) {
    static char num[32];
    if (slurp(path, rules, size) < 0 || !(*pattern = strchr(rules, '\n'))) return -1;
    *(*pattern)++ = 0;
    if (!(*line = strstr(*pattern, "->:"))) return -1;
    **line = 0;
    *line += 3;
    (*line)[strcspn(*line, "\n")] = 0;
    char* nr = strstr(*line, "{BuildNr}");
    if (!nr) return -1;
    *nr = 0;
    const int n = open(rules, O_RDWR | O_CLOEXEC);
    struct flock far = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = INT64_MAX - 1, .l_len = 1};
    if (n < 0 || fcntl(n, F_OFD_SETLKW, &far) != 0) return -1;
    const ssize_t k = pread(n, num, sizeof num - 1, 0);
    num[k > 0 ? k : 0] = 0;
    *number = (strtoul(num, NULL, 10) + 1) & 0xFFFFFFFFul;
    return n;
}

// An unnamed file beside output, or -1.
static int unnamed_beside(const char* output) {
    static char dir[4096];
    strcpy(dir, output);
    return open(dirname(dir), O_RDWR | O_TMPFILE | O_CLOEXEC, 0666);
}

// Names the complete text t, saves the number through n, renames the text over output.
static int finish(int t, int n, unsigned long number, const char* output) {
    static char temp[4200], proc[64], num[32];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", t);
    snprintf(temp, sizeof temp, "%s.floor-tmp", output);
    if (linkat(AT_FDCWD, proc, AT_FDCWD, temp, AT_SYMLINK_FOLLOW) != 0) return 2;
    const int m = snprintf(num, sizeof num, "%lu\n", number);
    if (pwrite(n, num, (size_t)m, 0) != m || rename(temp, output) != 0) return 2;
    close(t);
    close(n);
    return 0;
}
"""

FLOOR_SAFE_C = r"""
// The least a safe stamp of a small file does, for the start-up floor: take the turn on the
// build-number file, read the number, read the input, write the new text to an unnamed file
// beside the output, name it, save the number, rename the new file over the output. One rule.
// floor_safe RULES INPUT OUTPUT
""" + SAFE_FLOOR_COMMON_C + r"""
int main(int argc, char** argv) {
    static char rules[4096], in[1 << 16], out[1 << 17];
    char *pattern, *line;
    unsigned long number;
    if (argc != 4) return 2;
    const int n = take_turn(argv[1], rules, sizeof rules, &pattern, &line, &number);
    const ssize_t len = n < 0 ? -1 : slurp(argv[2], in, sizeof in);
    if (len < 0) return 2;
    size_t o = 0;
    for (char *at = in, *end; at < in + len; at = end + 1) {
        end = memchr(at, '\n', (size_t)(in + len - at));
        if (!end) end = in + len;
        *end = 0;
        o += strstr(at, pattern) ? (size_t)sprintf(out + o, "%s%lu\n", line, number)
                                 : (size_t)sprintf(out + o, "%s\n", at);
    }
    const int t = unnamed_beside(argv[3]);
    if (t < 0 || write(t, out, o) != (ssize_t)o) return 2;
    return finish(t, n, number, argv[3]);
}
"""

FLOOR_SAFE_STREAM_C = r"""
// floor_safe.c for inputs of any size: the same safe steps, the input read in blocks of BLOCK
// bytes (128 KiB or 1 MiB, built once each); a block without the PATTERN is written as it was
// read, one with it line by line.  floor_safe_stream RULES INPUT OUTPUT
// Built with -DEXISTING, it does what a safe replacement of an existing output must do beyond
// that: it looks for a journal an interrupted in-place write left beside the output, compares
// the new text with the old output as it is written, 128 KiB at a time, up to the first
// difference (an identical text leaves the output untouched, timestamp included), and gives the
// new file the old one's owner, mode, extended attributes and inode flags (here: sees that they
// are the new file's already, as a run's own output has them) before it renames it over the old.
// Built with -DEXISTING -DUNCHANGED, it is the floor of a run whose text is the old output's: the
// turn on the number file and the look for a journal as above, the input read and searched, the
// text compared with the old output, the number (NUMBER, the optional fourth argument) saved, and
// no file written; a text that differs is not its job.
""" + SAFE_FLOOR_COMMON_C + r"""
#ifdef EXISTING
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
static int g_old = -1, g_same = 1;  // the old output, and whether the text so far is its own
static off_t g_at = 0;              // bytes of the text so far
static char g_cmp[1 << 17];
static void compare(const char* p, size_t n) {
    for (size_t k; g_same && n; p += k, n -= k, g_at += (off_t)k) {
        k = n < sizeof g_cmp ? n : sizeof g_cmp;
        g_same = pread(g_old, g_cmp, k, g_at) == (ssize_t)k && memcmp(g_cmp, p, k) == 0;
    }
}
#define COMPARE(p, n) compare(p, n)
#else
#define COMPARE(p, n) ((void)0)
#endif
static int put(int fd, const char* p, size_t n) {
    COMPARE(p, n);
#ifdef UNCHANGED
    (void)fd;
    return 1;
#else
    return write(fd, p, n) == (ssize_t)n;
#endif
}

// The lines of [buf, buf + size) with each line that holds pattern replaced; out: room for a
// replaced line and more.
static int put_lines(int t, char* buf, size_t size, const char* pattern, const char* line,
                     unsigned long number, char* out, size_t room) {
    const size_t plen = strlen(pattern);
    size_t o = 0;
    for (char *at = buf, *end; at < buf + size; at = end + 1) {
        end = memchr(at, '\n', (size_t)(buf + size - at));
        if (!end) end = buf + size;
        const size_t len = (size_t)(end - at);
        if (o + len + 64 > room) {
            if (!put(t, out, o)) return 0;
            o = 0;
        }
        if (memmem(at, len, pattern, plen)) {
            o += (size_t)sprintf(out + o, "%s%lu\n", line, number);
        } else if (len + 1 > room) {
            if (!put(t, at, len) || !put(t, "\n", 1)) return 0;
        } else {
            memcpy(out + o, at, len);
            out[o + len] = '\n';
            o += len + 1;
        }
    }
    return put(t, out, o);
}

int main(int argc, char** argv) {
    static char rules[4096], out[1 << 17];
    enum { kBlock = BLOCK };
    static char buf[kBlock];
    char *pattern, *line;
    unsigned long number;
#ifdef UNCHANGED
    if (argc != 4 && argc != 5) return 2;
    const int n = take_turn(argv[1], rules, sizeof rules, &pattern, &line, &number);
    if (argc == 5) number = strtoul(argv[4], NULL, 10) & 0xFFFFFFFFul;
#else
    if (argc != 4) return 2;
    const int n = take_turn(argv[1], rules, sizeof rules, &pattern, &line, &number);
#endif
#ifdef EXISTING
    static char journal[4200];
    struct stat was, now;
    snprintf(journal, sizeof journal, "%s.floor-journal", argv[3]);
    if (n < 0 || lstat(argv[3], &was) != 0 || open(journal, O_RDWR | O_CLOEXEC) >= 0 ||
        access(argv[3], W_OK) != 0 || (g_old = open(argv[3], O_RDONLY | O_CLOEXEC)) < 0)
        return 2;
#endif
#ifdef UNCHANGED
    const int t = n < 0 ? -1 : 0;  // no text is written
#else
    const int t = n < 0 ? -1 : unnamed_beside(argv[3]);
#endif
    const int src = open(argv[2], O_RDONLY | O_CLOEXEC);
    if (t < 0 || src < 0) return 2;
    for (size_t have = 0;;) {
        const ssize_t got = read(src, buf + have, kBlock - have);
        if (got < 0) return 2;
        have += (size_t)got;
        if (have == 0) break;
        const char* last = got == 0 ? buf + have - 1 : memrchr(buf, '\n', have);
        if (!last) return 2;  // a line longer than the block: not this floor's job
        const size_t whole = (size_t)(last + 1 - buf);
        if (!(memmem(buf, whole, pattern, strlen(pattern))
                  ? put_lines(t, buf, whole, pattern, line, number, out, sizeof out)
                  : put(t, buf, whole)))
            return 2;
        memmove(buf, buf + whole, have - whole);
        have -= whole;
        if (got == 0) break;
    }
#ifdef EXISTING
    static char names[1024];
    unsigned flags = 0;
    if (g_same && g_at == was.st_size) {  // identical: the old output stays, the number is saved
        static char num[32];
        const int m = snprintf(num, sizeof num, "%lu\n", number);
        return pwrite(n, num, (size_t)m, 0) == m ? 0 : 2;
    }
#ifdef UNCHANGED
    return 2;  // a text that differs
#endif
    if (fstat(g_old, &was) != 0 || flistxattr(g_old, names, sizeof names) != 0 ||
        flistxattr(t, names, sizeof names) != 0 || ioctl(g_old, FS_IOC_GETFLAGS, &flags) != 0 ||
        fstat(t, &now) != 0 || now.st_uid != was.st_uid || now.st_gid != was.st_gid ||
        (now.st_mode & 07777) != (was.st_mode & 07777))
        return 2;  // metadata to copy: not this floor's job
    close(g_old);
#endif
    return finish(t, n, number, argv[3]);
}
"""

FLOOR_MANY_C = r"""
// floor_many RULES INPUT OUTPUT: the least a safe run with many rules does, for the many-rule
// rows: the safe steps of floor_safe.c, the input read in blocks of 1 MiB, and each line that
// holds a PATTERN replaced by the LINE of the lowest such rule. Its search is the least one
// that finds a line's first rule among thousands without a pass for each: every PATTERN's first
// four bytes at its first `stride` places (stride: the shortest PATTERN's length less three, at
// most 8) set a bit of a hashed filter, and the text is probed there every stride bytes, 32
// probes a batch without a branch each; a probe that passes sends the starts it covers down a
// trie of the PATTERNs whose edges are keyed by up to eight bytes in one hashed table: first
// their heads (as many bytes as every PATTERN has), then, below a head that thousands share,
// the bytes after it, so that a start costs a probe of the table for PATTERNs that share no
// head and one more a level for those that do, and a few comparisons in rule order at a leaf.
// Made for the many-rule rows' rules: PATTERNs of four bytes or more, LINEs that end in
// {BuildNr}, lines shorter than a block.
""" + SAFE_FLOOR_COMMON_C + r"""
#include <sys/stat.h>

typedef struct {
    const char* text;
    uint32_t len, rule;  // len's top bit: the last of its leaf
} Pattern;
#define LAST 0x80000000u

// The PATTERNs in a trie whose edges are labelled by up to eight bytes, found by hash: an edge
// (parent, key) leads to an inner node or to a leaf, the run of a few PATTERNs (at most FEW, in
// rule order) that share the path. An inner node's children are keyed by the `step` bytes after
// its path, as many as the shortest PATTERN below it has there (at most eight), so that
// PATTERNs that share a head split in the next bytes. For PATTERNs that share no head, the root
// is the only inner node, and a lookup one probe of the table.
typedef struct {
    uint64_t mask;                    // the bytes of a key in an 8-byte load
    uint32_t depth, step, end, below; // end: the lowest rule whose PATTERN is the path; below:
} Inner;                              // the lowest rule below
typedef struct {  // (parent, key) -> ref: an inner node, or LEAF and the leaf's first; 0: none
    uint64_t key;
    uint32_t parent, ref, next;  // next: the next edge of the same hash, 1-based, or 0
} Edge;
#define NONE 0xFFFFFFFFu
#define LEAF 0x80000000u
#define FEW 8

static Pattern *g_pat, *g_leaf;
static const char** g_line;  // each rule's LINE, without {BuildNr}
static Inner* g_inner;
static Edge* g_edge;
static uint32_t *g_bucket;  // by hash: the first edge, 1-based, or 0
static uint32_t g_inners, g_innerRoom, g_leaves, g_edges, g_edgeRoom, g_edgeShift, g_probeShift;
static unsigned char* g_probe;
static size_t g_stride, g_shortest = (size_t)-1;

#define MULT 0x9E3779B1u
static uint32_t load4(const char* p) {
    uint32_t w;
    memcpy(&w, p, 4);
    return w;
}
static uint64_t load8(const char* p) {  // the text has room for 8 bytes after its end
    uint64_t w;
    memcpy(&w, p, 8);
    return w;
}
static uint32_t edge_slot(uint32_t parent, uint64_t key, unsigned shift) {
    const uint64_t h = (key ^ parent * 0xC2B2AE3D27D4EB4Full) * 0x9E3779B97F4A7C15ull;
    return (uint32_t)((h ^ h >> 29) >> shift);
}
static uint32_t child(uint32_t parent, uint64_t key) {
    for (uint32_t i = g_bucket[edge_slot(parent, key, g_edgeShift)]; i; i = g_edge[i - 1].next)
        if (g_edge[i - 1].key == key && g_edge[i - 1].parent == parent) return g_edge[i - 1].ref;
    return 0;
}
static int probe_passes(uint32_t key) {
    const uint32_t h = (key * MULT) >> g_probeShift;
    return g_probe[h >> 3] >> (h & 7) & 1;
}
static void* grow(void* p, uint32_t* room, uint32_t used, size_t size) {
    if (used < *room) return p;
    *room *= 2;
    if (!(p = realloc(p, *room * size))) exit(2);
    return p;
}

// Makes inner node s of the PATTERNs p[0, n) (in rule order, each at least depth bytes, the
// first depth bytes its path): those that end there leave, the rest are grouped by their next
// bytes, in rule order in each group; a group of few is a leaf, a larger one an inner node.
static void make_inner(uint32_t s, Pattern* p, size_t n, uint32_t depth) {
    size_t k = 0, shortest = (size_t)-1;
    uint32_t end = NONE;
    for (size_t i = 0; i < n; ++i)
        if (p[i].len == depth) {
            if (end == NONE) end = p[i].rule;
        } else {
            p[k++] = p[i];
            if (p[i].len - depth < shortest) shortest = p[i].len - depth;
        }
    const uint32_t step = k ? (shortest < 8 ? (uint32_t)shortest : 8) : 0;
    const uint64_t mask = step == 8 ? ~0ull : (1ull << (8 * step)) - 1;
    g_inner[s] = (Inner){mask, depth, step, end, n ? p[0].rule : NONE};
    if (!k) return;
    // Grouped by a table of their keys: each group's number, size and first place.
    unsigned bits = 1;
    while ((1ul << bits) < 2 * k) ++bits;
    Edge* groups = calloc((size_t)1 << bits, sizeof *groups);
    uint32_t *of = malloc(k * sizeof *of), *size = calloc(k + 1, sizeof *size), count = 0;
    Pattern* sorted = malloc(k * sizeof *sorted);
    if (!groups || !of || !size || !sorted) exit(2);
    for (size_t i = 0; i < k; ++i) {
        const uint64_t key = load8(p[i].text + depth) & mask;
        uint32_t h = edge_slot(0, key, 64 - bits);
        while (groups[h].ref && groups[h].key != key) h = (h + 1) & ((1u << bits) - 1);
        if (!groups[h].ref) groups[h] = (Edge){key, 0, ++count, 0};
        ++size[of[i] = groups[h].ref - 1];
    }
    for (uint32_t g = 0, at = 0; g <= count; ++g) {  // size becomes each group's first place
        const uint32_t m = size[g];
        size[g] = at;
        at += m;
    }
    for (size_t i = 0; i < k; ++i) sorted[size[of[i]]++] = p[i];  // stable: rule order stays
    memcpy(p, sorted, k * sizeof *p);
    free(groups), free(of), free(sorted);
    for (uint32_t g = 0, at = 0; g < count; at = size[g++]) {
        const uint32_t m = size[g] - at;
        uint32_t ref;
        if (m <= FEW) {
            ref = LEAF | g_leaves;
            memcpy(g_leaf + g_leaves, p + at, m * sizeof *p);
            g_leaves += m;
            g_leaf[g_leaves - 1].len |= LAST;
        } else {
            g_inner = grow(g_inner, &g_innerRoom, g_inners, sizeof *g_inner);
            ref = g_inners++;
        }
        g_edge = grow(g_edge, &g_edgeRoom, g_edges, sizeof *g_edge);
        g_edge[g_edges++] = (Edge){load8(p[at].text + depth) & mask, s, ref, 0};
        if (!(ref & LEAF)) make_inner(ref, p + at, m, depth + step);
    }
    free(size);
}

// Reads the rules (one block, each line cut in place), builds the filter and the trie; returns
// the number file's path, or NULL.
static char* read_rules(const char* path, size_t* count) {
    struct stat st;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || fstat(fd, &st) != 0) return NULL;
    char* rules = calloc((size_t)st.st_size + 9, 1);  // 8: room for a key read at the end
    if (!rules || read(fd, rules, (size_t)st.st_size) != st.st_size) return NULL;
    close(fd);
    size_t n = 0;
    for (const char* c = rules; (c = strchr(c, '\n')); ++c) ++n;
    g_pat = malloc(n * sizeof *g_pat);
    g_leaf = malloc(n * sizeof *g_leaf);
    g_line = malloc(n * sizeof *g_line);
    char* at = strchr(rules, '\n');
    if (!at || !g_pat || !g_leaf || !g_line) return NULL;
    *at++ = 0;
    size_t k = 0;
    for (char* end; (end = strchr(at, '\n')); at = end + 1) {
        char* sep = strstr(at, "->:");
        char* nr = sep ? strstr(sep, "{BuildNr}") : NULL;
        if (!nr || nr > end || sep - at < 4) return NULL;
        *end = *nr = 0;  // the PATTERN stays followed by "->:" and its LINE: 8 bytes to read
        g_pat[k] = (Pattern){at, (uint32_t)(sep - at), (uint32_t)k};
        g_line[k++] = sep + 3;
        if ((size_t)(sep - at) < g_shortest) g_shortest = (size_t)(sep - at);
    }
    *count = k;
    g_stride = g_shortest - 3 < 8 ? g_shortest - 3 : 8;
    unsigned bits = 9;  // about 128 bits a key, as the text seldom passes by chance
    while (bits < 21 && (1ul << bits) < k * g_stride * 128) ++bits;
    g_probeShift = 32 - bits;
    g_probe = calloc((size_t)1 << (bits - 3), 1);
    g_innerRoom = 16;
    g_edgeRoom = (uint32_t)k + 1;
    g_inner = malloc(g_innerRoom * sizeof *g_inner);
    g_edge = malloc(g_edgeRoom * sizeof *g_edge);
    if (!g_probe || !g_inner || !g_edge) return NULL;
    for (size_t i = 0; i < k; ++i)
        for (size_t j = 0; j < g_stride; ++j) {
            const uint32_t h = (load4(g_pat[i].text + j) * MULT) >> g_probeShift;
            g_probe[h >> 3] |= (unsigned char)(1u << (h & 7));
        }
    g_inners = 1;
    make_inner(0, g_pat, k, 0);  // g_pat is reordered: only the leaves are read later
    unsigned eb = 4;  // two to four buckets an edge: most starts that pass by chance find none
    while ((1ul << eb) < 2ul * g_edges) ++eb;
    g_edgeShift = 64 - eb;
    if (!(g_bucket = calloc((size_t)1 << eb, sizeof *g_bucket))) return NULL;
    for (uint32_t i = g_edges; i-- > 0;) {
        const uint32_t h = edge_slot(g_edge[i].parent, g_edge[i].key, g_edgeShift);
        g_edge[i].next = g_bucket[h];
        g_bucket[h] = i + 1;
    }
    return rules;
}

// The lowest rule whose PATTERN starts at t[q] and ends by t[to], or -1: down the trie by the
// text's bytes, a key a step, while a rule below the best so far is left below.
static long rule_at(const char* t, size_t q, size_t to) {
    const size_t room = to - q;
    uint32_t best = NONE;
    for (uint32_t s = 0;;) {
        const Inner* n = &g_inner[s];
        if (n->end < best) best = n->end;
        if (!n->step || n->below >= best || n->depth + n->step > room) break;
        const uint32_t ref = child(s, load8(t + q + n->depth) & n->mask);
        if (!(ref & LEAF)) {
            if (!ref) break;
            s = ref;
            continue;
        }
        // A leaf: its PATTERNs share the path, which the text has; the first that fits is the
        // lowest rule.
        for (const Pattern* p = g_leaf + (ref & ~LEAF); p->rule < best; ++p) {
            const uint32_t len = p->len & ~LAST;
            if (len <= room && memcmp(t + q, p->text, len) == 0) {
                best = p->rule;
                break;
            }
            if (p->len & LAST) break;
        }
        break;
    }
    return best == NONE ? -1 : (long)best;
}

// The first place in [from, to) where a PATTERN starts that ends by to, and its lowest rule.
static size_t next_hit(const char* t, size_t from, size_t to, long* rule) {
    if (to - from < g_shortest || to < from) return (size_t)-1;
    const size_t s = g_stride, last = to - g_shortest, end = last + s - 1;
    size_t p = from + s - 1;
    for (;;) {
        uint32_t bits = 0;
        if (p + 31 * s <= end) {
            for (size_t i = 0; i < 32; ++i) bits |= (uint32_t)probe_passes(load4(t + p + i * s)) << i;
        } else {
            for (size_t i = 0; p + i * s <= end; ++i) bits |= (uint32_t)probe_passes(load4(t + p + i * s)) << i;
        }
        for (; bits; bits &= bits - 1) {
            const size_t probe = p + (size_t)__builtin_ctz(bits) * s;
            for (size_t q = probe + 1 - s < from ? from : probe + 1 - s; q <= probe && q <= last; ++q)
                if ((*rule = rule_at(t, q, to)) >= 0) return q;
        }
        if (p + 31 * s >= end) return (size_t)-1;
        p += 32 * s;
    }
}

static char g_out[(1 << 20) + (1 << 16)];
static size_t g_o;
static int out(int fd, const char* p, size_t n) {
    if (g_o + n > sizeof g_out) {
        if (write(fd, g_out, g_o) != (ssize_t)g_o) return 0;
        g_o = 0;
        if (n > sizeof g_out) return write(fd, p, n) == (ssize_t)n;
    }
    memcpy(g_out + g_o, p, n);
    g_o += n;
    return 1;
}

// The whole lines of buf[0, size): each that holds a PATTERN becomes its lowest rule's LINE.
static int rewrite(int t, const char* buf, size_t size, const char* number) {
    size_t done = 0;
    long rule;
    for (size_t q = 0; (q = next_hit(buf, q, size, &rule)) != (size_t)-1;) {
        const char* nl = memchr(buf + q, '\n', size - q);
        const size_t lineEnd = (size_t)(nl - buf);
        const char* start = memrchr(buf + done, '\n', q - done);
        const size_t lineStart = start ? (size_t)(start + 1 - buf) : done;
        long more;
        for (size_t r = q + 1; (r = next_hit(buf, r, lineEnd, &more)) != (size_t)-1; ++r)
            if (more < rule) rule = more;
        const char* line = g_line[rule];
        if (!out(t, buf + done, lineStart - done) || !out(t, line, strlen(line)) ||
            !out(t, number, strlen(number)))
            return 0;
        done = q = lineEnd + 1;
    }
    return out(t, buf + done, size - done);
}

int main(int argc, char** argv) {
    static char buf[(1 << 20) + 8], numtext[32];  // 8: room for a head read at the end
    size_t count;
    if (argc != 4) return 2;
    char* numberFile = read_rules(argv[1], &count);
    if (!numberFile) return 2;
    const int n = open(numberFile, O_RDWR | O_CLOEXEC);
    struct flock far = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = INT64_MAX - 1, .l_len = 1};
    if (n < 0 || fcntl(n, F_OFD_SETLKW, &far) != 0) return 2;
    const ssize_t k = pread(n, numtext, sizeof numtext - 1, 0);
    numtext[k > 0 ? k : 0] = 0;
    const unsigned long number = (strtoul(numtext, NULL, 10) + 1) & 0xFFFFFFFFul;
    snprintf(numtext, sizeof numtext, "%lu\n", number);
    const int t = unnamed_beside(argv[3]), src = open(argv[2], O_RDONLY | O_CLOEXEC);
    if (t < 0 || src < 0) return 2;
    for (size_t have = 0;;) {
        const ssize_t got = read(src, buf + have, (1 << 20) - have);
        if (got < 0) return 2;
        have += (size_t)got;
        if (have == 0) break;
        const char* last = got == 0 ? buf + have - 1 : memrchr(buf, '\n', have);
        if (!last || *last != '\n') return 2;  // a line longer than the block, or no last LF
        const size_t whole = (size_t)(last + 1 - buf);
        if (!rewrite(t, buf, whole, numtext)) return 2;
        memmove(buf, buf + whole, have - whole);
        have -= whole;
        if (got == 0) break;
    }
    if (write(t, g_out, g_o) != (ssize_t)g_o) return 2;
    return finish(t, n, number, argv[3]);
}
"""

FLOOR_C = r"""
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
int main(void) {
    enum { kBlock = 1 << 20 };
    char* in = aligned_alloc(4096, kBlock);
    char* out = aligned_alloc(4096, kBlock);
    struct stat st;
    const int copy = fstat(1, &st) == 0 && S_ISREG(st.st_mode);
    long seen = 0;  // blocks with a CR: the exit status, so that the scan is kept
    ssize_t n;
    while ((n = read(0, in, kBlock)) > 0) {
        seen += memchr(in, '\r', (size_t)n) != NULL;
        if (copy)
            memcpy(out, in, (size_t)n);
        else
            out = in;
        for (ssize_t done = 0, w; done < n; done += w)
            if ((w = write(1, out + done, (size_t)(n - done))) <= 0) return 1;
    }
    return seen > 0 ? 3 : 0;
}
"""


def render(workloads, rows, d, d_null, scaling, matches, quick, scale, variants, lines, small,
           d_safe, syscalls):
    env = subprocess.run("nproc; uname -sr; cat --version | head -1; hyperfine --version",
                         shell=True, capture_output=True, text=True).stdout.split("\n")
    L = ["# Performance", "",
         "Generated by `python3 bench/bench.py`" + (" --quick (1/16 sizes: not the figures to quote)"
                                                     if quick else "") + ".",
         f"Machine: {env[0]} cores, {env[1]}, {env[2]}, {env[3]}. A shared, noisy VM: every figure "
         "is a median of repeated runs, and the ratios compare commands timed in the same run.",
         "", "Each tool does the same job: every line that contains a literal PATTERN is replaced by "
         "a fixed LINE; the benchmark checks that each peer's output is byte-identical to "
         "Tagsmith's before timing. For output to a file, every command writes a new file (the old "
         "one is removed before each run). `ratio` is the median time over `cat`'s.", ""]
    ra, rb, rc = rows[("a", "file")], rows[("b", "file")], rows[("c", "file")]
    re_, rf = rows[("e", "file")], rows[("f", "file")]
    longest_line = MiB  # workload (c)
    L += ["## Targets", "",
          "| target | measured (medians, same run) | met |", "|---|---|---|"]
    def row(name, value, ok):
        L.append(f"| {name} | {value} | {'yes' if ok else 'no'} |")
    def to_cat(r):
        return r["tagsmith"][0] / r["cat"][0]
    def over_peers(r):
        fastest = min(peers_of(r), key=lambda t: r[t][0])
        return r[fastest][0] / r["tagsmith"][0], fastest
    x = to_cat(ra)
    row("(a) within 1.1x of cat, output to a file", f"{x:.2f}x", x <= 1.1)
    x = to_cat(rows[("a", "null")])
    row("(a) within 1.4x of cat, output to /dev/null", f"{x:.2f}x", x <= 1.4)
    for sink, where in (("file", "a file"), ("null", "/dev/null")):
        r = rows[("a", sink)]
        x = r["tagsmith"][0] / r["floor"][0]
        row(f"(a) within 1.05x of the read-scan-write floor (floor.c, its scan kept), output to "
            f"{where}", f"{x:.2f}x", x <= 1.05)
    y, peer = over_peers(ra)
    row("(a) at least 5x faster than the fastest peer", f"{y:.1f}x ({peer})", y >= 5)
    x = to_cat(rb)
    row("(b) within 2x of cat", f"{x:.2f}x", x <= 2)
    x = to_cat(rc)
    row("(c) within 1.5x of cat", f"{x:.2f}x", x <= 1.5)
    m = rc["tagsmith"][1]
    row("(c) peak memory under 8 MiB plus the longest line (1 MiB)", f"{m:.1f} MiB",
        m < 8 + longest_line / MiB)
    for sink, where in (("file", "a file"), ("null", "/dev/null")):
        x = to_cat(rows[("h", sink)])
        row(f"(h) 10 MiB lines within 1.5x of cat, output to {where}", f"{x:.2f}x", x <= 1.5)
    m = rows[("h", "file")]["tagsmith"][1]
    row("(h) peak memory under 8 MiB plus the longest line (10 MiB)", f"{m:.1f} MiB", m < 18)
    y, peer = over_peers(re_)
    row("(e) at least 2x faster than the fastest peer, output to a file", f"{y:.1f}x ({peer})",
        y >= 2)
    x = to_cat(re_)
    row("(e) within 2.5x of cat, output to a file", f"{x:.2f}x", x <= 2.5)
    x = to_cat(rf)
    row("(f) within 1.3x of cat, output to a file", f"{x:.2f}x", x <= 1.3)
    for key in ("e20", "f20"):
        r = rows[(key, "file")]
        y = r["mawk"][0] / r["tagsmith"][0]
        row(f"({key}) at least 3x faster than mawk, output to a file", f"{y:.1f}x", y >= 3)
    x = rows[("g", "file")]["tagsmith"][0] / rf["tagsmith"][0]
    row("(g) 1,000 rules within 2x of (f) with one, output to a file", f"{x:.2f}x", x <= 2)
    for mib, x, *floor in small:
        blocks = f" with {floor[1]} KiB blocks" if len(floor) > 1 else ""
        value = f"{x:.2f}x" + (f" (the least safe replacement, floor_safe_stream.c{blocks}: "
                               f"{floor[0]:.2f}x; Tagsmith {x / floor[0]:.2f}x of it)"
                               if floor else "")
        row(f"{mib} MiB of short lines to a new file within 1.1x of cat", value, x <= 1.1)
    x = d[1]["tagsmith"]
    row("(d) a complete run within 1.2x of a do-nothing C program, output to a file",
        f"{x:.2f}x", x <= 1.2)
    x = d_null[1]["tagsmith"]
    row("(d) the same, output to /dev/null", f"{x:.2f}x", x <= 1.2)
    for case, x in d_safe.items():
        row(f"(d) a whole run within 1.1x of the least safe replacement (floor_safe.c), {case} "
            "output", f"{x:.2f}x", x <= 1.1)
    slowest = min((over_peers(rows[k]) + (k,) for k in rows if peers_of(rows[k])),
                  key=lambda t: t[0])
    row("no peer faster on any workload, either output",
        f"the closest: {slowest[1]} on ({slowest[2][0]}) to "
        f"{'a file' if slowest[2][1] == 'file' else '/dev/null'}, {slowest[0]:.1f}x slower",
        slowest[0] > 1)
    peak = max(rss for *_, rss in scaling)
    row("(a) peak memory under 8 MiB, flat as the input grows", f"at most {peak:.1f} MiB over "
        + ", ".join(f"{size / MiB:,.0f} MiB" for _, size, *_ in scaling), peak < 8)
    L.append("")
    L += ["The safe floors, floor_safe.c (for the 20-line header) and floor_safe_stream.c (for "
          "inputs of any size), do what a safe stamp must and nothing more: take the turn on the "
          "build-number file, write the text to an unnamed file beside the output, name it, save "
          "the number, rename the file over the output. They are built static, as tagsmith is. "
          "cat writes straight into the new file, so where the targets against cat lie below the "
          "safe floor, they cannot be met without giving up the safe replacement.", ""]
    L += ["How far the targets against cat can be met at all shows in `floor`, a C program that "
          "only reads 1 MiB blocks, looks at each byte once, copies them and writes them (the "
          "least a rewriter that reads its input does; for a file, cat does not read: it has the "
          "kernel copy). Medians of the same run:", "",
          "| workload | floor / cat | Tagsmith / floor |", "|---|---:|---:|"]
    for wl in workloads:
        for sink in ("file", "null"):
            r = rows[(wl.key, sink)]
            L.append(f"| ({wl.key}) to {'a file' if sink == 'file' else '/dev/null'} | "
                     f"{r['floor'][0] / r['cat'][0]:.2f}x | "
                     f"{r['tagsmith'][0] / r['floor'][0]:.2f}x |")
    L.append("")
    for wl in workloads:
        for sink in ("file", "null"):
            r = rows[(wl.key, sink)]
            cat = r["cat"][0]
            L += [f"## {wl.title}, output to {'a file' if sink == 'file' else '/dev/null'}", "",
                  "| tool | median | throughput | ratio to cat | Tagsmith is faster by | peak memory |",
                  "|---|---:|---:|---:|---:|---:|"]
            for t in ["cat", "floor", "tagsmith"] + peers_of(r):
                med, rss = r[t]
                faster = "" if t in ("cat", "floor", "tagsmith") else f"{med / r['tagsmith'][0]:.1f}x"
                L.append(f"| {t} | {med:.3f} s | {wl.size / MiB / med:,.0f} MiB/s | {med / cat:.2f} | "
                         f"{faster} | {'' if rss is None else f'{rss:.1f} MiB'} |")
            said = f"Tagsmith: {r['tagsmith'][0] / cat:.2f}x the time of cat"
            if peers_of(r):
                y, fastest_peer = over_peers(r)
                said += f", {y:.1f}x faster than the fastest peer ({fastest_peer})"
            L += ["", said + ".", ""]
    L += ["## (d) start-up: a 20-line header", "",
          "Ten rounds of 30 runs of each command; the median over the rounds of each round's "
          "median, and of each round's ratio.", "",
          "| command | output | median | ratio to a do-nothing C program |", "|---|---|---:|---:|"]
    for label, (med, ratio) in (("d.out (a file)", d), ("/dev/null", d_null)):
        L.append(f"| noop | | {med['noop'] * 1e3:.2f} ms | 1.00 |")
        L.append(f"| tagsmith | {label} | {med['tagsmith'] * 1e3:.2f} ms | "
                 f"{ratio['tagsmith']:.2f} |")
    if syscalls:
        L += ["", "System calls of one run on the header (strace, exit included): " +
              ", ".join(f"{n} {case}" for case, n in syscalls.items()) + "."]
    L += ["", "## Scaling", "", "### Input size (short lines, one rule, output to /dev/null)", "",
          "| input | tagsmith | cat | ratio | tagsmith peak memory |", "|---:|---:|---:|---:|---:|"]
    for mib, size, t, c, rss in scaling:
        L.append(f"| {size / MiB:,.0f} MiB | {t:.3f} s | {c:.3f} s | {t / c:.2f} | {rss:.1f} MiB |")
    L += ["", "Time grows in proportion to the input; memory stays flat: a read buffer of 1 MiB "
              "(up to 4 MiB when lines are longer, plus the line where the output cannot be "
              "rewound: /dev/null, a pipe) and a write buffer of 1 MiB.", "",
          f"### Matches ({256 // scale} MiB of short lines, one rule, output to /dev/null)", "",
          "| lines replaced | tagsmith | ratio to cat |", "|---:|---:|---:|"]
    for every, t, c, size in matches:
        L.append(f"| {'none' if not every else f'1 in {every}'} | {t:.3f} s | {t / c:.2f} |")
    la = rows[("a", "null")]["tagsmith"][0]
    lb = rows[("b", "null")]["tagsmith"][0]
    lc = rows[("c", "null")]["tagsmith"][0]
    lh = rows[("h", "null")]["tagsmith"][0]
    sa, sc, sh = workloads[0].size, workloads[2].size, workloads[3].size
    L += ["", "### Rules and line length", "",
          f"- 20 rules instead of one: {lb / la:.2f}x the time (the rules are searched together, in "
          "one pass over each block, not once per line each).",
          f"- 1 MiB lines instead of short ones, per byte: {(lc / sc) / (la / sa):.2f}x.",
          f"- 10 MiB lines instead of 1 MiB ones, per byte: {(lh / sh) / (lc / sc):.2f}x (a line "
          "goes out in pieces to a file, and is held whole before it can be judged where the "
          "output cannot take it back, on huge pages where the host has them).",
          f"- Each replaced line costs about {per_line_ns(rows, lines):.0f} ns over cat's time (from "
          "(e) to /dev/null: finding the line's bounds and writing the expanded LINE, which is "
          "expanded once per run).",
          f"- The matching rule last of 20 instead of alone: {rows[('e20', 'null')]['tagsmith'][0] / rows[('e', 'null')]['tagsmith'][0]:.2f}x "
          f"the time with every line replaced, {rows[('f20', 'null')]['tagsmith'][0] / rows[('f', 'null')]['tagsmith'][0]:.2f}x with one in ten; "
          f"last of 1,000: {rows[('g', 'null')]['tagsmith'][0] / rows[('f', 'null')]['tagsmith'][0]:.2f}x. A line's first rule is the lowest "
          "of the hits in it that the search of all PATTERNs finds, so no rule is tested on the "
          "line again.", "",
          "![throughput](performance.png)", ""]
    L += render_variants(workloads, variants)
    return "\n".join(L)


def peers_of(r):
    """The peers timed on a row (none on a workload they would take minutes a run on)."""
    return [t for t in PEERS if t in r]


def per_line_ns(rows, lines):
    r = rows[("e", "null")]
    return (r["tagsmith"][0] - r["cat"][0]) / lines["e"] * 1e9


VARIANT_ORDER = ["portable", "sse2", "ssse3", "avx2", "avx2rare"]


def render_variants(workloads, variants):
    """The search variants side by side, and what each gains over the one below it."""
    names = [v for v in VARIANT_ORDER if v in next(iter(variants.values()))]
    L = ["## Search variants", "",
         "The same runs, output to /dev/null, with each search variant this CPU can run forced "
         "(`TAGSMITH_SEARCH=...`), in five rounds of three runs each; the ratio is the median of "
         "the rounds' ratios to the portable code, which is all an MSVC build has. `sse2` adds "
         "the two-byte vector scan and the vector search back for a line start, `ssse3` the "
         "one-pass filter for many rules, `avx2` 32-byte vectors for all three, `avx2rare` the "
         "scan for a rare anchor byte alone.", "",
         "| workload | " + " | ".join(names) + " |", "|---|" + "---:|" * len(names)]
    for wl in workloads:
        r = variants[wl.key]
        L.append(f"| ({wl.key}) | " + " | ".join(
            f"{r[v][0]:.3f} s ({r[v][1]:.2f})" for v in names) + " |")
    L += ["", "| variant | best gain over the variant below it | on | kept (5% or more somewhere) |",
          "|---|---:|---|---|"]
    for lower, v in zip(names, names[1:]):
        gains = {wl.key: 1 - variants[wl.key][v][1] / variants[wl.key][lower][1]
                 for wl in workloads}
        best = max(gains, key=gains.get)
        L.append(f"| {v} over {lower} | {gains[best] * 100:.0f}% | ({best}) | "
                 f"{'yes' if gains[best] >= 0.05 else 'no'} |")
    L.append("")
    return L


def chart(workloads, rows, work, png):
    tools = ["cat", "tagsmith"] + PEERS
    data = work / "chart.dat"
    with open(data, "w") as f:
        f.write("workload " + " ".join(tools) + "\n")
        for wl in workloads:
            for sink in ("file", "null"):
                r = rows[(wl.key, sink)]
                f.write(f'"({wl.key}) {sink}" ' +
                        " ".join(f"{wl.size / MiB / r[t][0]:.1f}" if t in r else "-"
                                 for t in tools) + "\n")
    script = f"""
set terminal pngcairo size 1100,520 font ",10"
set output "{png}"
set title "Throughput (MiB/s, higher is better; log scale)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set logscale y
set yrange [1:*]
set datafile missing "-"
set key outside right
set grid ytics
plot for [i=2:{len(tools) + 1}] "{data}" using i:xtic(1) title columnheader(i)
"""
    (work / "chart.gp").write_text(script)
    sh(["gnuplot", str(work / "chart.gp")])


if __name__ == "__main__":
    main()
