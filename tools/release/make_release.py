#!/usr/bin/env python3
"""Makes a release of kuvra_monitor for the update facility.

Packs the program folder into a .tar.gz (regular files and folders only), signs it with the
minisign command (a prehashed signature) and writes the release manifest "latest.json":

  make_release.py --program-dir build/release/stage --version 1.1.0 \
      --base-url https://updates.example/ulvo_monitor --secret-key ~/.minisign/kuvra.key \
      --out-dir out [--notes "What changed"] [--platform linux-x86_64] [--program kuvra_monitor]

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


# What the updater installs (src/main/update: InstallLimits and kPackageCap): a release past any of
# them is refused by every client, so it is refused here. The update tests compare these figures
# with the updater's own, so the two cannot drift apart.
MAX_ENTRIES = 10_000
MAX_FILE_SIZE = 256 << 20
MAX_TOTAL_SIZE = 1 << 30
MAX_PACKAGE_SIZE = 256 << 20

# The program each platform's clients start after the install, and the executable format they
# accept (src/main/update/program_check): ("elf", class, data, machine) or ("pe", machine).
PLATFORMS = {
    "linux-x86_64": {"program": "kuvra_monitor", "format": ("elf", 2, 1, 62), "name": "x86-64 ELF"},
    "windows-x86_64": {"program": "kuvra_monitor.exe", "format": ("pe", 0x8664),
                       "name": "x86-64 PE"},
}


class Refused(Exception):
    pass


def fail(message):
    raise Refused(message)


def size_text(size):
    return f"{size >> 20} MiB" if size % (1 << 20) == 0 else f"{size} bytes"


def walk_error(error):
    fail(f"{error.filename}: cannot read the folder: {error.strerror}")


def collect(program_dir):
    """The folder's entries in packing order, checked against what the updater installs."""
    entries = []
    total = 0
    for root, dirs, files in os.walk(program_dir, followlinks=False, onerror=walk_error):
        dirs.sort()
        for name in sorted(dirs) + sorted(files):
            full = os.path.join(root, name)
            info = os.lstat(full)
            if not (stat.S_ISREG(info.st_mode) or stat.S_ISDIR(info.st_mode)):
                fail(f"{full}: only regular files and folders can be packed (no links or devices)")
            entries.append(full)
            if len(entries) > MAX_ENTRIES:
                fail(f"{program_dir}: more than {MAX_ENTRIES} files and folders, the most the "
                     "updater installs")
            if stat.S_ISREG(info.st_mode):
                if info.st_size > MAX_FILE_SIZE:
                    fail(f"{full}: {info.st_size} bytes, more than the updater installs in one file "
                         f"({size_text(MAX_FILE_SIZE)})")
                total += info.st_size
                if total > MAX_TOTAL_SIZE:
                    fail(f"{program_dir}: more than {size_text(MAX_TOTAL_SIZE)} of files, the most "
                         "the updater installs")
    if not any(os.path.isfile(e) for e in entries):
        fail(f"{program_dir} holds no files")
    return entries


def format_fault(head, wanted):
    """Why the file's first bytes are not a program of the wanted format; None when they are."""
    if wanted[0] == "elf":
        _, elf_class, data, machine = wanted
        if len(head) < 20 or head[:4] != b"\x7fELF":
            return "not an ELF program"
        order = "little" if head[5] == 1 else "big"
        if (head[4], head[5], int.from_bytes(head[18:20], order)) != (elf_class, data, machine):
            return "an ELF program for another machine"
        return None
    machine = wanted[1]
    if len(head) < 0x40 or head[:2] != b"MZ":
        return "not a PE program"
    pe = int.from_bytes(head[0x3c:0x40], "little")
    if head[pe:pe + 4] != b"PE\0\0" or len(head) < pe + 6:
        return "not a PE program"
    if int.from_bytes(head[pe + 4:pe + 6], "little") != machine:
        return "a PE program for another machine"
    return None


def check_program(program_dir, program, platform):
    """The program the clients restart into must start there, or the update leaves them none."""
    target = PLATFORMS[platform]
    path = os.path.join(program_dir, program)
    try:
        info = os.lstat(path)
    except FileNotFoundError:
        fail(f"{path}: no program to start (--program names the program file)")
    if not stat.S_ISREG(info.st_mode):
        fail(f"{path}: the program is not a regular file")
    if target["format"][0] == "elf" and not info.st_mode & stat.S_IXUSR:
        fail(f"{path}: the program is not executable (chmod +x)")
    try:
        with open(path, "rb") as f:
            head = f.read(4096)
    except OSError as error:
        fail(f"{path}: cannot read the file: {error.strerror}")
    fault = format_fault(head, target["format"])
    if fault:
        fail(f"{path}: {fault}; {platform} needs {target['name']}")


def pack(program_dir, entries, package_path):
    """Writes the folder's contents at the archive's root; the installer accepts nothing else."""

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
            try:
                with open(full, "rb") as data:
                    tar.addfile(info, data)
            except OSError as error:
                fail(f"{full}: cannot read the file: {error.strerror}")
    size = os.path.getsize(package_path)
    if size > MAX_PACKAGE_SIZE:
        fail(f"the package is {size} bytes, more than the updater downloads "
             f"({size_text(MAX_PACKAGE_SIZE)})")


def sign(package_path, signature_path, secret_key, trusted_comment):
    # -S without -l: minisign's prehashed signature, the only kind the program accepts.
    command = ["minisign", "-S", "-s", secret_key, "-m", package_path, "-x", signature_path,
               "-t", trusted_comment]
    if subprocess.run(command).returncode != 0:
        fail("minisign could not sign the package")
    with open(signature_path, encoding="utf-8") as f:
        return f.read()


def remove(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program-dir", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--base-url", required=True, help="https address the package is served under")
    parser.add_argument("--secret-key", required=True, help="minisign secret key file")
    parser.add_argument("--out-dir", required=True)
    parser.add_argument("--notes", default=None)
    parser.add_argument("--platform", default="linux-x86_64", choices=sorted(PLATFORMS))
    parser.add_argument("--program", default=None,
                        help="the program file in --program-dir (default: the platform's kuvra_monitor)")
    args = parser.parse_args()

    try:
        release(args)
    except Refused as refusal:
        print(f"make_release: {refusal}", file=sys.stderr)
        sys.exit(1)
    except OSError as error:
        print(f"make_release: {error.filename}: {error.strerror}", file=sys.stderr)
        sys.exit(1)


def earlier_platforms(manifest_path, version):
    """The platforms an existing manifest of the same version holds, kept in the new one."""
    if not os.path.exists(manifest_path):
        return {}
    try:
        with open(manifest_path, encoding="utf-8") as f:
            old = json.load(f)
    except ValueError as error:
        fail(f"{manifest_path}: not a release manifest ({error})")
    if not isinstance(old, dict) or not isinstance(old.get("platforms", {}), dict):
        fail(f"{manifest_path}: not a release manifest (no object with a platforms object)")
    return old.get("platforms", {}) if old.get("version") == version else {}


def missing_folders(path):
    """The folders of `path` that do not exist yet, the deepest first."""
    missing = []
    path = os.path.abspath(path)
    while not os.path.isdir(path):
        missing.append(path)
        parent = os.path.dirname(path)
        if parent == path:
            break
        path = parent
    return missing


def release(args):
    if not SEMVER.match(args.version):
        fail(f"not a semantic version: {args.version}")
    if not args.base_url.startswith("https://"):
        fail("--base-url must be an https address")
    if not os.path.isdir(args.program_dir):
        fail(f"no such folder: {args.program_dir}")
    entries = collect(args.program_dir)
    check_program(args.program_dir, args.program or PLATFORMS[args.platform]["program"],
                  args.platform)

    manifest_path = os.path.join(args.out_dir, "latest.json")
    platforms = earlier_platforms(manifest_path, args.version)
    made = missing_folders(args.out_dir)
    os.makedirs(args.out_dir, exist_ok=True)
    name = f"kuvra_monitor-{args.version}-{args.platform}.tar.gz"
    package_path = os.path.join(args.out_dir, name)
    # Everything is written beside under a temporary name and renamed into place once the whole
    # release stands: a refusal leaves the folder as it was.
    drafts = [os.path.join(args.out_dir, f".{name}.draft{suffix}")
              for suffix in ("", ".minisig", ".json")]
    package_draft, signature_draft, manifest_draft = drafts
    try:
        pack(args.program_dir, entries, package_draft)
        signature = sign(package_draft, signature_draft, args.secret_key,
                         f"kuvra_monitor {args.version} {args.platform} {name}")

        platforms[args.platform] = {"url": args.base_url.rstrip("/") + "/" + name,
                                    "signature": signature}
        manifest = {"version": args.version, "notes": args.notes, "platforms": platforms}
        with open(manifest_draft, "w", encoding="utf-8") as f:
            json.dump(manifest, f, ensure_ascii=False, indent=2)
            f.write("\n")
        os.replace(package_draft, package_path)
        os.replace(signature_draft, package_path + ".minisig")
        os.replace(manifest_draft, manifest_path)
    except BaseException:
        for draft in drafts:
            remove(draft)
        for folder in made:
            try:
                os.rmdir(folder)
            except OSError:
                break
        raise
    print(f"{package_path}\n{manifest_path}")


if __name__ == "__main__":
    main()
