#!/usr/bin/env python3
"""Checks the Windows download in a build directory, as a user would receive it.

  package_check.py BUILD_DIR

The zip localproxy-<version>-win64.zip must have its SHA-256 beside it (<zip>.sha256, in the form
`sha256sum -c` reads) and hold localproxy.exe and the README, which says how to check the hash.
The exe must carry no symbols (the unstripped one stays in BUILD_DIR as localproxy-unstripped.exe)
and a version resource naming the program and the version in the zip's name. Reads the PE file
itself: the COFF header, the section table and the resource tree (the Microsoft PE format), and
the VS_VERSIONINFO structure in it.
"""
import glob
import hashlib
import os
import re
import struct
import sys
import zipfile

RT_VERSION = 16


class Pe:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("not an MZ file")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        coff = pe + 4
        (_, sections, _, self.symbol_table, self.symbols, optional_size,
         _) = struct.unpack_from("<HHIIIHH", data, coff)
        optional = coff + 20
        if struct.unpack_from("<H", data, optional)[0] != 0x20B:
            raise ValueError("not a 64-bit (PE32+) program")
        self.resource_rva, self.resource_size = struct.unpack_from("<II", data, optional + 112 + 2 * 8)
        self.sections = []
        for i in range(sections):
            at = optional + optional_size + 40 * i
            name = data[at:at + 8].rstrip(b"\0").decode("latin-1")
            vsize, rva, raw_size, raw = struct.unpack_from("<IIII", data, at + 8)
            self.sections.append((name, rva, max(vsize, raw_size), raw))

    def offset(self, rva):
        for _, start, size, raw in self.sections:
            if start <= rva < start + size:
                return raw + rva - start
        raise ValueError("RVA %#x is in no section" % rva)

    def symbol_sections(self):
        # Debug sections have long names, which the linker writes as "/<offset>".
        return [s[0] for s in self.sections if s[0].startswith((".debug", "/"))]

    def resource(self, type_id):
        """The bytes of the first resource of the type (first name, first language), or None."""
        if not self.resource_rva:
            return None
        base = self.offset(self.resource_rva)

        def entries(directory):
            named, ids = struct.unpack_from("<HH", self.data, base + directory + 12)
            for i in range(named + ids):
                yield struct.unpack_from("<II", self.data, base + directory + 16 + 8 * i)

        for name, target in entries(0):
            if name != type_id:
                continue
            while target & 0x80000000:  # a subdirectory: name, then language
                target = next(entries(target & 0x7FFFFFFF))[1]
            rva, size = struct.unpack_from("<II", self.data, base + target)
            at = self.offset(rva)
            return self.data[at:at + size]
        return None


def align4(n):
    return (n + 3) & ~3


def version_node(buf, at):
    """One node of VS_VERSIONINFO: (key, value, children, length)."""
    length, value_length, text = struct.unpack_from("<HHH", buf, at)
    end = at + length
    p = at + 6
    k = p
    while buf[k:k + 2] != b"\0\0":
        k += 2
    key = buf[p:k].decode("utf-16-le")
    p = align4(k + 2)
    if value_length == 0:
        value = "" if text else b""
    elif text:  # the length counts characters or bytes, by the writer: read up to the NUL
        q = p
        while q < end and buf[q:q + 2] != b"\0\0":
            q += 2
        value = buf[p:q].decode("utf-16-le")
        p = q + 2
    else:
        value = buf[p:p + value_length]
        p += value_length
    p = align4(p)
    children = []
    while p < end:
        child = version_node(buf, p)
        children.append(child)
        p = align4(p + child[3])
    return key, value, children, length


def version_info(buf):
    """The fixed file version as "a.b.c.d" and the strings of every string table."""
    key, fixed, children, _ = version_node(buf, 0)
    if key != "VS_VERSION_INFO" or struct.unpack_from("<I", fixed, 0)[0] != 0xFEEF04BD:
        raise ValueError("not a VS_VERSIONINFO resource")
    ms, ls = struct.unpack_from("<II", fixed, 8)
    file_version = "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
    strings = {}
    for child_key, _, tables, _ in children:
        if child_key == "StringFileInfo":
            for _, _, entries, _ in tables:
                for name, value, _, _ in entries:
                    strings[name] = value
    return file_version, strings


def mb(n):
    return "%.1f MB" % (n / 1e6)


def main(build):
    problems = []
    zips = glob.glob(os.path.join(build, "localproxy-*-win64.zip"))
    if len(zips) != 1:
        print("package: want one localproxy-<version>-win64.zip in %s, found %d" % (build, len(zips)))
        return 1
    zip_path = zips[0]
    zip_name = os.path.basename(zip_path)
    version = re.match(r"localproxy-(.*)-win64\.zip$", zip_name).group(1)

    with open(zip_path, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    try:
        with open(zip_path + ".sha256") as f:
            listed = f.read().split()
    except OSError as e:
        listed = []
        problems.append("no checksum beside the zip: %s" % e)
    if listed and listed != [digest, zip_name]:
        problems.append("%s.sha256 says %s, the zip's SHA-256 is %s" % (zip_name, listed, digest))

    top = zip_name[:-len(".zip")]
    with zipfile.ZipFile(zip_path) as z:
        names = set(z.namelist())
        exe_name, readme_name = top + "/localproxy.exe", top + "/README.md"
        for want in (exe_name, readme_name):
            if want not in names:
                problems.append("the zip lacks %s (it holds %s)" % (want, sorted(names)))
        if problems:
            print("\n".join("package: " + p for p in problems))
            return 1
        exe = z.read(exe_name)
        readme = z.read(readme_name).decode("utf-8")
    if zip_name.replace(version, "<version>") + ".sha256" not in readme:
        problems.append("the README does not say how to check the download's SHA-256")

    pe = Pe(exe)
    if pe.symbol_table or pe.symbols or pe.symbol_sections():
        problems.append("localproxy.exe is not stripped: symbol table at %#x, sections %s"
                        % (pe.symbol_table, pe.symbol_sections()))
    unstripped = os.path.join(build, "localproxy-unstripped.exe")
    if not os.path.exists(unstripped):
        problems.append("no %s for crash analysis" % unstripped)

    resource = pe.resource(RT_VERSION)
    if resource is None:
        problems.append("localproxy.exe has no version resource")
        file_version, strings = "", {}
    else:
        file_version, strings = version_info(resource)
    want = {
        "ProductName": "localproxy",
        "OriginalFilename": "localproxy.exe",
        "FileVersion": version,
    }
    for key, value in want.items():
        if strings.get(key) != value:
            problems.append("version resource: %s is %r, want %r" % (key, strings.get(key), value))
    if not strings.get("FileDescription"):
        problems.append("version resource: no FileDescription")
    if not strings.get("ProductVersion", "").startswith(version):
        problems.append("version resource: ProductVersion %r does not start with %s"
                        % (strings.get("ProductVersion"), version))
    if resource is not None and not (file_version + ".").startswith(version + "."):
        problems.append("version resource: the fixed file version %s is not %s" % (file_version, version))

    if problems:
        print("\n".join("package: " + p for p in problems))
        return 1
    print("package: %s (%s), SHA-256 %s as %s.sha256 says" % (zip_name, mb(os.path.getsize(zip_path)),
                                                             digest[:16] + "...", zip_name))
    print("package: localproxy.exe %s, stripped (%s unstripped beside the build)"
          % (mb(len(exe)), mb(os.path.getsize(unstripped))))
    print("package: version resource %s; %s" % (
        file_version, ", ".join("%s=%s" % kv for kv in sorted(strings.items()))))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
