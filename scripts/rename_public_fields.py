#!/usr/bin/env python3
"""Drops the private-member marker from public data members, across the tree.

The naming rules (.clang-tidy) keep `m_` for private members only; a public
field is spelled like a struct field. This does the mechanical part of that
rename with whole-word matches over src/, tests/, fuzz/ and bench/:

  scripts/rename_public_fields.py                 show what would change
  scripts/rename_public_fields.py --apply         change the files
  scripts/rename_public_fields.py --from-check F  take the fields from the
        output of scripts/check_style.sh saved in F (every "public member
        'm_x'" it names) instead of the table below

A field whose new name is already a word in a file that uses the old one
unqualified is listed for review. After --apply, every unit of src/ in the
default build's compile commands is compiled once with -Wshadow: a parameter
or local that now has a field's name (`settings = settings;` in the class's
own method would assign the parameter to itself) is named, with its line,
and the script fails until it is renamed.
"""
import argparse
import pathlib
import json
import re
import shlex
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
FOLDERS = ("src", "tests", "fuzz", "bench")
SUFFIXES = {".cpp", ".h", ".cc", ".hpp"}

# The public fields of ActuatorGroup, MotionLibrary, ProcessResources and
# ModuleState at the time of writing.
FIELDS = [
    "m_settings", "m_library", "m_libHandle", "m_axes", "m_portOpen", "m_alarm", "m_stopped",
    "m_handle", "m_versionInfo", "m_fileVersion", "m_productVersion", "m_path",
    "m_instance", "m_libraryPath",
    "m_deviceType", "m_requestedIds", "m_group",
]

CHECK_LINE = re.compile(r"invalid case style for public member '(m_\w+)'")


def fields_from_check(path):
    return sorted(set(CHECK_LINE.findall(pathlib.Path(path).read_text())))


def source_files():
    for folder in FOLDERS:
        for path in sorted((ROOT / folder).rglob("*")):
            if path.suffix in SUFFIXES and path.is_file():
                yield path


def unqualified(old):
    # A use not reached through an object (a.m_x, p->m_x) or a scope (C::m_x).
    return re.compile(r"(?<![.>:\w])" + re.escape(old) + r"\b")


def review_lines(text, old, new):
    """Lines already naming `new` in a file that uses `old` unqualified."""
    if not unqualified(old).search(text):
        return []
    word = re.compile(r"\b" + re.escape(new) + r"\b")
    return [n for n, line in enumerate(text.splitlines(), 1) if word.search(line.split("//")[0])]


def rename(fields, apply):
    renames = {old: old[2:] for old in fields}
    pattern = re.compile(r"\b(" + "|".join(map(re.escape, renames)) + r")\b")
    changed = 0
    for path in source_files():
        text = path.read_text()
        new_text, count = pattern.subn(lambda m: renames[m.group(1)], text)
        if not count:
            continue
        changed += 1
        rel = path.relative_to(ROOT)
        print(f"{rel}: {count} renamed")
        for old, new in renames.items():
            lines = review_lines(text, old, new)
            if lines:
                print(f"  review {old} -> {new}: '{new}' already on lines {', '.join(map(str, lines))}")
        if apply:
            path.write_text(new_text)
    print(f"{changed} files {'changed' if apply else 'would change'}")


def shadowed_names():
    """Runs the compiler with -Wshadow over src/'s units; returns its warnings."""
    commands = ROOT / "build" / "compile_commands.json"
    if not commands.exists():
        return ["no build/compile_commands.json: configure the default preset, then rerun with --shadow-only"]
    found = []
    for entry in json.loads(commands.read_text()):
        source = pathlib.Path(entry["directory"], entry["file"]).resolve()
        if not source.is_relative_to(ROOT / "src") or source.suffix != ".cpp":
            continue
        words = entry.get("arguments") or shlex.split(entry["command"])
        if "-o" in words:
            at = words.index("-o")
            del words[at:at + 2]
        result = subprocess.run(words + ["-fsyntax-only", "-Wshadow", "-Wno-error"], cwd=entry["directory"],
                                capture_output=True, text=True)
        found += [line for line in result.stderr.splitlines() if "shadows a member" in line]
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--apply", action="store_true", help="write the changes")
    parser.add_argument("--from-check", metavar="FILE", help="saved output of scripts/check_style.sh")
    parser.add_argument("--shadow-only", action="store_true", help="only look for names shadowing a field")
    args = parser.parse_args()
    if args.shadow_only:
        return report_shadowing()
    fields = fields_from_check(args.from_check) if args.from_check else FIELDS
    if not fields:
        print("no public m_ fields named")
        return 0
    print("renaming " + ", ".join(f"{f} -> {f[2:]}" for f in fields))
    rename(fields, args.apply)
    return report_shadowing() if args.apply else 0


def report_shadowing():
    found = shadowed_names()
    for line in found:
        print(line)
    if found:
        print("rename these parameters or locals: they now hide a field of the same name")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
