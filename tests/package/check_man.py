#!/usr/bin/python3
"""The manual pages against the README and against man(1).

Every settings key of the README's reference blocks ([Ajustes] of quillon, [CFG] of tarvex) and
every exit status of its status tables must be named in the manual page of that program, so that
a setting added to one and not to the other is caught here; every page has the sections an
administrator looks for; and every built page renders without a warning from man/groff (what
lintian reports as groff-message).

usage: check_man.py README.md MAN_SOURCE_DIR MAN_BUILD_DIR
"""
import os
import re
import subprocess
import sys

SECTIONS = ["NOMBRE", "SINOPSIS", "DESCRIPCIÓN", "PARÁMETROS", "ARCHIVOS", "ENTORNO", "ESTADO DE SALIDA", "EJEMPLOS"]
SETTINGS_SECTION = {"quillon": "AJUSTES", "tarvex": "AJUSTES"}
# The README's settings blocks, by the first section they open.
SETTINGS_BLOCK = {"Ajustes": "quillon", "CFG": "tarvex"}
PAGES = ["quillon", "quillon-cifrar", "tarvex", "tarvex-firmar"]


def readme_facts(text):
    """{program: set of keys}, {program: list of status texts} from the README."""
    keys = {p: set() for p in SETTINGS_BLOCK.values()}
    statuses = {}
    program = None
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        m = re.match(r"^## Running `([a-z-]+)`", line)
        if m:
            program = m.group(1)
        elif line.startswith("## "):
            program = None
        if line.strip() == "```ini":
            block = []
            i += 1
            while i < len(lines) and lines[i].strip() != "```":
                block.append(lines[i].strip())
                i += 1
            first = next((b for b in block if b.startswith("[")), "")
            owner = SETTINGS_BLOCK.get(first.strip("[]"))
            if owner:
                for b in block:
                    km = re.match(r"^([A-Za-z][A-Za-z0-9]*)\s*=", b)
                    if km:
                        keys[owner].add(km.group(1))
        elif re.match(r"^\|\s*Status\s*\|\s*Meaning\s*\|", line) and program:
            i += 2  # the header's rule
            while i < len(lines) and lines[i].startswith("|"):
                cell = lines[i].split("|")[1].strip()
                statuses.setdefault(program, []).append(re.match(r"\d+", cell).group(0))
                i += 1
            continue
        i += 1
    return keys, statuses


def sections(md):
    """{heading: text} of a page source."""
    out, current = {}, None
    for line in md.splitlines():
        if line.startswith("# "):
            current = line[2:].strip()
            out[current] = ""
        elif current:
            out[current] += line + "\n"
    return out


def main():
    readme, src_dir, build_dir = sys.argv[1:4]
    problems = []
    with open(readme, encoding="utf-8") as f:
        keys, statuses = readme_facts(f.read())
    if not keys["quillon"] or not keys["tarvex"] or not statuses.get("quillon") or not statuses.get("tarvex"):
        problems.append("README: settings blocks or status tables not found (keys %s, statuses %s)" % (keys, statuses))

    for page in PAGES:
        with open(os.path.join(src_dir, page + ".1.md"), encoding="utf-8") as f:
            secs = sections(f.read())
        for s in SECTIONS + ([SETTINGS_SECTION[page]] if page in SETTINGS_SECTION else []):
            if s not in secs:
                problems.append("%s(1): no section %s" % (page, s))
        settings = secs.get(SETTINGS_SECTION.get(page, ""), "")
        for key in sorted(keys.get(page, ())):
            if not re.search(r"^\*\*%s\*\*" % re.escape(key), settings, re.M):
                problems.append("%s(1): the setting %s of the README is not in section %s" % (page, key, SETTINGS_SECTION[page]))
        exits = secs.get("ESTADO DE SALIDA", "")
        for status in statuses.get(page, ()):
            if not re.search(r"^\*\*%s\b" % status, exits, re.M):
                problems.append("%s(1): the exit status %s of the README is not in ESTADO DE SALIDA" % (page, status))

        built = os.path.join(build_dir, page + ".1")
        env = dict(os.environ, LC_ALL="C.UTF-8", MANROFFSEQ="", MANWIDTH="80")
        r = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", built],
                           env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if r.returncode != 0 or r.stderr.strip():
            problems.append("%s(1): man reports (status %d):\n%s" % (page, r.returncode, r.stderr.strip()))

    for p in problems:
        print(p)
    checked = sum(len(v) for v in keys.values()) + sum(len(v) for v in statuses.values())
    print("manual pages: %d pages, %d README settings and statuses checked, %d problems" % (len(PAGES), checked, len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
