#!/usr/bin/env python3
"""Writes the project's distributions from files already built, with nothing
but the standard library, so that a wheel for another platform (the Windows
module, cross-built) is written the same way as the native one.

  package.py wheel --tag TAG --out DIR [--name NAME] [--summary TEXT] ARCNAME=PATH...
  package.py sdist --out DIR

A wheel is a zip holding the files, then NAME-VERSION.dist-info with METADATA,
WHEEL and RECORD (each file's sha256 and size). Entries are written in a fixed
order with a fixed time, so the same files give the same wheel. The sdist is
the tracked files (git ls-files) under NAME-VERSION/ with PKG-INFO, which pip
builds through pyproject.toml and the backend scripts/vtscn_build.py.
"""

import argparse
import base64
import hashlib
import io
import os
import re
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
VERSION = (ROOT / "VERSION").read_text().strip()
# The description pyproject.toml gives (read without a TOML parser: 3.8 has none).
SUMMARY = re.search(r'^description = "(.*)"$', (ROOT / "pyproject.toml").read_text(), re.M).group(1)
STUB = ROOT / "src" / "module" / "vtscn.pyi"
# 1980-01-01, the earliest time a zip entry holds.
FIXED_TIME = (1980, 1, 1, 0, 0, 0)


def metadata(name, summary, with_readme):
    lines = ["Metadata-Version: 2.1", f"Name: {name}", f"Version: {VERSION}", f"Summary: {summary}",
             "Requires-Python: >=3.8"]
    text = "\n".join(lines) + "\n"
    if with_readme:
        text += "Description-Content-Type: text/markdown\n\n" + (ROOT / "README.md").read_text()
    return text


def record_line(arcname, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{arcname},sha256={digest},{len(data)}"


def add(archive, arcname, data, executable=False):
    info = zipfile.ZipInfo(arcname, FIXED_TIME)
    info.external_attr = (0o755 if executable else 0o644) << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    archive.writestr(info, data)


def write_wheel(name, tag, files, out, summary, with_readme):
    dist_info = f"{name}-{VERSION}.dist-info"
    wheel = out / f"{name}-{VERSION}-{tag}.whl"
    records = []
    with zipfile.ZipFile(wheel, "w") as archive:
        for arcname, path in sorted(files.items()):
            data = Path(path).read_bytes()
            add(archive, arcname, data, executable=arcname.endswith((".so", ".pyd", ".dll")))
            records.append(record_line(arcname, data))
        generated = {
            f"{dist_info}/METADATA": metadata(name, summary, with_readme),
            f"{dist_info}/WHEEL": ("Wheel-Version: 1.0\nGenerator: vtscn scripts/package.py\n"
                                  f"Root-Is-Purelib: false\nTag: {tag}\n"),
        }
        for arcname, text in generated.items():
            data = text.encode()
            add(archive, arcname, data)
            records.append(record_line(arcname, data))
        records.append(f"{dist_info}/RECORD,,")
        add(archive, f"{dist_info}/RECORD", ("\n".join(records) + "\n").encode())
    return wheel


def stub_files():
    """The stubs every module wheel holds: vtscn.pyi beside the module, for
    editors; and, since type checkers take no single-file stubs of a module
    from site-packages (PEP 561 covers packages only), the stub-only package
    vtscn-stubs, which mypy finds, marked typed."""
    return {"vtscn.pyi": STUB, "vtscn-stubs/__init__.pyi": STUB, "vtscn-stubs/py.typed": STUB.with_name("py.typed")}


def tracked_files():
    """The tracked files; in an unpacked sdist (no git), every file but build output."""
    listed = subprocess.run(["git", "ls-files", "-z"], cwd=ROOT, capture_output=True)
    if listed.returncode == 0 and listed.stdout:
        return sorted(name for name in listed.stdout.decode().split("\0") if name and (ROOT / name).is_file())
    skipped = ("build", "dist", ".git", "__pycache__", "PKG-INFO")
    names = []
    for folder, subfolders, files in os.walk(ROOT):
        subfolders[:] = [d for d in subfolders if not d.startswith(skipped)]
        names += [os.path.relpath(os.path.join(folder, f), ROOT) for f in files if f != "PKG-INFO"]
    return sorted(n.replace(os.sep, "/") for n in names)


def write_sdist(out):
    base = f"vtscn-{VERSION}"
    out.mkdir(parents=True, exist_ok=True)
    sdist = out / f"{base}.tar.gz"
    with tarfile.open(sdist, "w:gz", format=tarfile.PAX_FORMAT) as archive:
        def add_bytes(name, data, mode=0o644):
            info = tarfile.TarInfo(f"{base}/{name}")
            info.size, info.mode, info.mtime = len(data), mode, 0
            archive.addfile(info, io.BytesIO(data))

        for name in tracked_files():
            path = ROOT / name
            add_bytes(name, path.read_bytes(), 0o755 if path.stat().st_mode & 0o111 else 0o644)
        add_bytes("PKG-INFO", metadata("vtscn", SUMMARY, True).encode())
    return sdist


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="what", required=True)
    wheel = sub.add_parser("wheel")
    wheel.add_argument("--tag", required=True, help="python-abi-platform, e.g. cp38-abi3-linux_x86_64")
    wheel.add_argument("--name", default="vtscn")
    wheel.add_argument("--summary", default=SUMMARY)
    wheel.add_argument("--out", type=Path, required=True)
    wheel.add_argument("files", nargs="+", help="ARCNAME=PATH")
    sdist = sub.add_parser("sdist")
    sdist.add_argument("--out", type=Path, required=True)
    args = parser.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)
    if args.what == "sdist":
        print(write_sdist(args.out))
        return 0
    files = dict(item.split("=", 1) for item in args.files)
    if args.name == "vtscn":
        files.update(stub_files())
    print(write_wheel(args.name, args.tag, files, args.out, args.summary, args.name == "vtscn"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
