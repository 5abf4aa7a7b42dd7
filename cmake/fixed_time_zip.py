"""Writes a zip whose bytes depend only on the files' names, contents and kinds: every entry
gets one given time, entries go in name order, and nothing of the disk (owners, access and change
times) goes in, so that two packagings of one build give the same bytes.
    python3 fixed_time_zip.py OUTPUT EPOCH BASE PATH...
zips each PATH (a file, or a directory with all files below it) under its name relative to BASE,
dated EPOCH (seconds since 1970, UTC; a zip cannot say a time before 1980)."""
import os
import sys
import time
import zipfile


def main(output, epoch, base, paths):
    stamp = time.gmtime(max(int(epoch), 315532800))[:6]
    names = set()
    for path in paths:
        full = os.path.join(base, path)
        if os.path.isdir(full):
            for root, _, files in os.walk(full):
                names.update(os.path.relpath(os.path.join(root, f), base) for f in files)
        else:
            names.add(os.path.normpath(path))
    with zipfile.ZipFile(output, "w", zipfile.ZIP_DEFLATED) as zip_file:
        for name in sorted(n.replace(os.sep, "/") for n in names):
            entry = zipfile.ZipInfo(name, stamp)
            entry.create_system = 3  # Unix, whatever host packs it: the mode below is read
            mode = 0o100755 if name.endswith(".exe") else 0o100644
            entry.external_attr = mode << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            with open(os.path.join(base, name), "rb") as data:
                zip_file.writestr(entry, data.read())


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:])
