#!/usr/bin/env python3
"""Writes src/common/case_fold_table.inc, the Unicode full case folding that case_fold uses.

The table is taken from this Python's own Unicode data (str.casefold is the standard's full case
folding, the C and F mappings of CaseFolding.txt), so the program needs no Unicode library:

  python3 tools/unicode/make_case_fold_table.py > src/common/case_fold_table.inc

Run it again with a newer Python to follow a newer Unicode version. Never installed.
"""
import sys
import unicodedata


def foldings():
    singles, expansions = [], []
    for code in range(0x110000):
        if 0xD800 <= code <= 0xDFFF:
            continue
        folded = chr(code).casefold()
        if folded == chr(code):
            continue
        if len(folded) == 1:
            singles.append((code, ord(folded) - code))
        else:
            expansions.append((code, folded))
    return singles, expansions


def ranges_of(singles):
    """Runs of code points 1 or 2 apart whose folding adds the same offset."""
    runs = []
    i = 0
    while i < len(singles):
        first, delta = singles[i]
        j, stride = i, None
        while j + 1 < len(singles):
            code, next_delta = singles[j + 1]
            step = code - singles[j][0]
            if next_delta != delta or step not in (1, 2) or (stride is not None and step != stride):
                break
            stride = step
            j += 1
        runs.append((first, singles[j][0], stride or 1, delta))
        i = j + 1
    return runs


def utf8_literal(text):
    return '"' + "".join(f"\\x{b:02X}" for b in text.encode("utf-8")) + '"'


def main():
    singles, expansions = foldings()
    out = sys.stdout
    out.write(f"// Unicode {unicodedata.unidata_version} full case folding, written by "
              "tools/unicode/make_case_fold_table.py; do not edit.\n")
    out.write("// Runs: {first, last, step, offset}: first, first + step, ... up to last fold to "
              "code + offset.\n")
    out.write("constexpr FoldRun kFoldRuns[] = {\n")
    for first, last, stride, delta in ranges_of(singles):
        out.write(f"    {{0x{first:04X}, 0x{last:04X}, {stride}, {delta}}},\n")
    out.write("};\n")
    out.write("// Code points that fold to more than one, with their folding in UTF-8.\n")
    out.write("constexpr FoldExpansion kFoldExpansions[] = {\n")
    for code, folded in expansions:
        out.write(f"    {{0x{code:04X}, {utf8_literal(folded)}}},\n")
    out.write("};\n")


if __name__ == "__main__":
    main()
