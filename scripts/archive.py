#!/usr/bin/env python3
"""Writes a package archive that depends only on the files it holds.

    archive.py zip|tgz OUTPUT FOLDER MTIME

FOLDER's last component becomes the archive's top folder. Every entry gets
the time MTIME (Unix seconds; package.sh passes the commit's time), owner 0
and no owner names, mode 0755 (folders and executables) or 0644, and the
entries are sorted by path; the gzip header carries no name and the same
time. Packaging one commit twice thus gives the same bytes, which the
archivers' own defaults (times of the build, the packager's user) do not.
"""

import gzip
import io
import os
import sys
import tarfile
import time
import zipfile

# The earliest time a ZIP entry can hold.
ZIP_EPOCH = 315532800


def entries(folder):
    """(archive path, file path, is folder) below FOLDER's parent, sorted."""
    top = os.path.basename(os.path.normpath(folder))
    found = [(top, folder, True)]
    for here, dirs, files in os.walk(folder):
        rel = os.path.relpath(here, os.path.dirname(os.path.normpath(folder)))
        for name in dirs:
            found.append((f"{rel}/{name}".replace(os.sep, "/"), os.path.join(here, name), True))
        for name in files:
            found.append((f"{rel}/{name}".replace(os.sep, "/"), os.path.join(here, name), False))
    return sorted(found)


def mode_of(path, is_dir):
    return 0o755 if is_dir or os.access(path, os.X_OK) else 0o644


def write_tgz(output, items, mtime):
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for arcname, path, is_dir in items:
            info = tarfile.TarInfo(arcname + ("/" if is_dir else ""))
            info.mtime = mtime
            info.mode = mode_of(path, is_dir)
            info.uid = info.gid = 0
            info.uname = info.gname = ""
            if is_dir:
                info.type = tarfile.DIRTYPE
                tar.addfile(info)
            else:
                info.size = os.path.getsize(path)
                with open(path, "rb") as data:
                    tar.addfile(info, data)
    with open(output, "wb") as out:
        with gzip.GzipFile(filename="", mode="wb", fileobj=out, mtime=mtime, compresslevel=9) as gz:
            gz.write(raw.getvalue())


def write_zip(output, items, mtime):
    stamp = time.gmtime(max(mtime, ZIP_EPOCH))[:6]
    with zipfile.ZipFile(output, "w") as zf:
        for arcname, path, is_dir in items:
            info = zipfile.ZipInfo(arcname + ("/" if is_dir else ""), date_time=stamp)
            info.create_system = 3  # Unix, so the mode below is read back
            info.external_attr = (mode_of(path, is_dir) | (0o040000 if is_dir else 0o100000)) << 16
            if is_dir:
                info.external_attr |= 0x10  # the DOS folder bit
                zf.writestr(info, b"")
            else:
                info.compress_type = zipfile.ZIP_DEFLATED
                with open(path, "rb") as data:
                    zf.writestr(info, data.read(), compresslevel=9)


def main(argv):
    if len(argv) != 5 or argv[1] not in ("zip", "tgz") or not argv[4].lstrip("-").isdigit():
        sys.stderr.write("usage: archive.py zip|tgz OUTPUT FOLDER MTIME\n")
        return 64
    kind, output, folder, mtime = argv[1], argv[2], argv[3], int(argv[4])
    if not os.path.isdir(folder):
        sys.stderr.write(f"archive.py: {folder} is not a folder\n")
        return 1
    items = entries(folder)
    (write_zip if kind == "zip" else write_tgz)(output, items, mtime)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
