#!/usr/bin/env python3
"""Makes a release of kuvra_monitor for the update facility.

Packs the program folder into a .tar.gz (regular files and folders only), signs it with the
minisign command (a prehashed signature) and writes the release manifest "latest.json":

  make_release.py --program-dir build/release/stage --version 1.1.0 \
      --base-url https://updates.example/ulvo_monitor --secret-key ~/.minisign/kuvra.key \
      --out-dir out [--notes "What changed"] [--platform linux-x86_64]

Upload the package and latest.json so that latest.json is served at the configured endpoint and
the package at --base-url/<package name>. A latest.json already in --out-dir with the same
version keeps its other platforms, so one release can carry several. This tool is never installed.
"""
import argparse
import json
import os
import re
import stat
import subprocess
import sys
import tarfile

SEMVER = re.compile(
    r"^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)"
    r"(?:-((?:0|[1-9]\d*|\d*[A-Za-z-][0-9A-Za-z-]*)(?:\.(?:0|[1-9]\d*|\d*[A-Za-z-][0-9A-Za-z-]*))*))?"
    r"(?:\+([0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*))?$")


def fail(message):
    print(f"make_release: {message}", file=sys.stderr)
    sys.exit(1)


def pack(program_dir, package_path):
    """Writes the folder's contents at the archive's root; the installer accepts nothing else."""
    entries = []
    for root, dirs, files in os.walk(program_dir, followlinks=False):
        dirs.sort()
        for name in sorted(dirs) + sorted(files):
            full = os.path.join(root, name)
            mode = os.lstat(full).st_mode
            if not (stat.S_ISREG(mode) or stat.S_ISDIR(mode)):
                fail(f"{full}: only regular files and folders can be packed (no links or devices)")
            entries.append(full)
    if not any(os.path.isfile(e) for e in entries):
        fail(f"{program_dir} holds no files")

    def clean(info):
        info.uid = info.gid = 0
        info.uname = info.gname = ""
        info.mode &= 0o755
        return info

    with tarfile.open(package_path, "w:gz", format=tarfile.PAX_FORMAT) as tar:
        for full in entries:
            info = clean(tar.gettarinfo(full, arcname=os.path.relpath(full, program_dir)))
            if info.isdir():
                tar.addfile(info)
                continue
            # A second name of a hard-linked file would be stored as a link entry, which the
            # installer refuses: every name is stored with its own bytes.
            info.type = tarfile.REGTYPE
            info.linkname = ""
            info.size = os.lstat(full).st_size
            with open(full, "rb") as data:
                tar.addfile(info, data)


def sign(package_path, secret_key, trusted_comment):
    signature_path = package_path + ".minisig"
    # -S without -l: minisign's prehashed signature, the only kind the program accepts.
    command = ["minisign", "-S", "-s", secret_key, "-m", package_path, "-x", signature_path,
               "-t", trusted_comment]
    if subprocess.run(command).returncode != 0:
        fail("minisign could not sign the package")
    with open(signature_path, encoding="utf-8") as f:
        return f.read()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program-dir", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--base-url", required=True, help="https address the package is served under")
    parser.add_argument("--secret-key", required=True, help="minisign secret key file")
    parser.add_argument("--out-dir", required=True)
    parser.add_argument("--notes", default=None)
    parser.add_argument("--platform", default="linux-x86_64")
    args = parser.parse_args()

    if not SEMVER.match(args.version):
        fail(f"not a semantic version: {args.version}")
    if not args.base_url.startswith("https://"):
        fail("--base-url must be an https address")
    if not os.path.isdir(args.program_dir):
        fail(f"no such folder: {args.program_dir}")
    os.makedirs(args.out_dir, exist_ok=True)

    name = f"kuvra_monitor-{args.version}-{args.platform}.tar.gz"
    package_path = os.path.join(args.out_dir, name)
    pack(args.program_dir, package_path)
    signature = sign(package_path, args.secret_key, f"kuvra_monitor {args.version} {args.platform} {name}")

    manifest_path = os.path.join(args.out_dir, "latest.json")
    platforms = {}
    if os.path.exists(manifest_path):
        with open(manifest_path, encoding="utf-8") as f:
            old = json.load(f)
        if old.get("version") == args.version:
            platforms = old.get("platforms", {})
    platforms[args.platform] = {"url": args.base_url.rstrip("/") + "/" + name, "signature": signature}
    manifest = {"version": args.version, "notes": args.notes, "platforms": platforms}
    with open(manifest_path + ".tmp", "w", encoding="utf-8") as f:
        json.dump(manifest, f, ensure_ascii=False, indent=2)
        f.write("\n")
    os.replace(manifest_path + ".tmp", manifest_path)
    print(f"{package_path}\n{manifest_path}")


if __name__ == "__main__":
    main()
