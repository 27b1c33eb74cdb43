"""Property tests of the TOML front matter writer against a real TOML 1.0
parser (tomllib): random front matters must give text that parses back to the
same tree, and the order of their members must never change the text."""

import json
import math
import os
import random
import re
import struct
import subprocess
import sys
import tomllib
import unittest
from decimal import Decimal

TOOL = os.environ.get("LINDENMOOR_FRONT_MATTER_TOOL") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "native-host", "tests", "front_matter_tool")
SEED = int(os.environ.get("LINDENMOOR_SEED") or random.randrange(1 << 32))
CASES = int(os.environ.get("LINDENMOOR_CASES") or 300)


def toml_of(json_text):
    proc = subprocess.run([TOOL, "toml"], input=json_text.encode(), capture_output=True, timeout=60)
    if proc.returncode != 0:
        raise AssertionError("writer failed (%d): %s\nfor %s" % (proc.returncode, proc.stderr, json_text))
    return proc.stdout.decode("utf-8")


# ---- What a key that stands in double quotes means -------------------------

BASIC_BODY = re.compile(r'(?:[^"\\\x00-\x1f\x7f]|\\[btnfr"\\]|\\u[0-9A-Fa-f]{4}|\\U[0-9A-Fa-f]{8})*')
SIMPLE_ESCAPES = {"b": "\b", "t": "\t", "n": "\n", "f": "\f", "r": "\r", '"': '"', "\\": "\\"}


def basic_string_meaning(key):
    """What a key that begins and ends with a double quote means as a TOML
    basic string, or None when it is none."""
    if len(key.encode()) < 2 or key[0] != '"' or key[-1] != '"':
        return None
    body = key[1:-1]
    if not BASIC_BODY.fullmatch(body):
        return None
    out, i = [], 0
    while i < len(body):
        if body[i] != "\\":
            out.append(body[i])
            i += 1
        elif body[i + 1] in SIMPLE_ESCAPES:
            out.append(SIMPLE_ESCAPES[body[i + 1]])
            i += 2
        else:
            digits = 4 if body[i + 1] == "u" else 8
            code = int(body[i + 2:i + 2 + digits], 16)
            if code > 0x10FFFF or 0xD800 <= code < 0xE000:
                return None
            out.append(chr(code))
            i += 2 + digits
    return "".join(out)


def expected_keys(keys):
    """Maps each key of one table to the key a TOML reader sees: a valid
    quoted key means its content unless that clashes within the table."""
    meanings = {k: basic_string_meaning(k) for k in keys}
    counts = {}
    for m in meanings.values():
        if m is not None:
            counts[m] = counts.get(m, 0) + 1
    result = {}
    for k in keys:
        m = meanings[k]
        kept = m is not None and counts[m] == 1 and m not in keys
        result[k] = m if kept else k
    return result


# ---- The tree a TOML reader must give back ---------------------------------

def is_float32(value):
    return struct.unpack("<f", struct.pack("<f", value))[0] == value if abs(value) < 3.5e38 else False


class Number:
    """A JSON number as the writer must give it back: the same double, or for
    a non-integral 32-bit float the same 32-bit float."""

    def __init__(self, value):
        self.value = value

    def matches(self, parsed):
        if not isinstance(parsed, float):
            return False
        if math.copysign(1, parsed) != math.copysign(1, self.value):
            return False
        if parsed == self.value:
            return True
        single = self.value != math.trunc(self.value) and is_float32(self.value)
        return single and struct.unpack("<f", struct.pack("<f", parsed))[0] == self.value

    def __repr__(self):
        return "Number(%r)" % self.value


def expected_tree(value):
    if isinstance(value, dict):
        names = expected_keys(list(value))
        return {names[k]: expected_tree(v) for k, v in value.items()}
    if isinstance(value, list):
        return [expected_tree(v) for v in value]
    if isinstance(value, bool) or isinstance(value, str):
        return value
    return Number(float(value))


def mismatch(expected, parsed, where="top"):
    """The first difference between the expected and the parsed tree, or None."""
    if isinstance(expected, Number):
        return None if expected.matches(parsed) else "%s: %r is not %r" % (where, parsed, expected)
    if isinstance(expected, dict):
        if not isinstance(parsed, dict) or set(expected) != set(parsed):
            return "%s: keys %r, want %r" % (where, sorted(parsed) if isinstance(parsed, dict) else parsed,
                                            sorted(expected))
        for k in expected:
            found = mismatch(expected[k], parsed[k], "%s.%r" % (where, k))
            if found:
                return found
        return None
    if isinstance(expected, list):
        if not isinstance(parsed, list) or len(parsed) != len(expected):
            return "%s: %r, want %r" % (where, parsed, expected)
        for i, (e, p) in enumerate(zip(expected, parsed)):
            found = mismatch(e, p, "%s[%d]" % (where, i))
            if found:
                return found
        return None
    if type(expected) is not type(parsed) or expected != parsed:
        return "%s: %r, want %r" % (where, parsed, expected)
    return None


# ---- Random front matters --------------------------------------------------

AWKWARD_CHARS = ([chr(c) for c in range(0x20)] + ["\x7f", '"', "\\", "'", "#", "=", ".", " ", "[", "]",
                 "é", "ñ", "\u2028", "\ufeff", "\ufffd", "\U0001F600", "\U0001000A", "a", "Z", "0", "-", "_"])
KEY_POOL = ["", "a", "A", "z", "_", "-", "123", "a-b_c", "a.b", "my key", "ñ", "é", "\U0001F600",
            '"', '""', '"q"', "q", '"\\u0071"', '"a\\tb"', "a\tb", '"a"b"', '"x\\q"', '"abc\\"',
            '"\\uD800"', '"\\U0001F600"', '"\\"q\\""', '"\x7f"', '"\t"', "title", "date", "tags",
            "[x]", "x]", "#", "=", "\x00", "\x7f"]
SPECIAL_NUMBERS = [0.0, -0.0, 3.0, -2.0, 0.5, 0.1, 1e21, 1e-7, -1.5e-7, 5e-324, 1e300, -1e300,
                   1.7976931348623157e308, 2.2250738585072014e-308, 0.30000001192092896,
                   float(2 ** 53 + 2), float(2 ** 24 + 1), 1.401298464324817e-45, 3.4028234663852886e38]


def random_number(rng):
    pick = rng.random()
    if pick < 0.25:
        return rng.choice(SPECIAL_NUMBERS)
    if pick < 0.45:
        return float(rng.randint(-10 ** rng.randint(1, 25), 10 ** rng.randint(1, 25)))
    if pick < 0.65:
        return struct.unpack("<f", struct.pack("<I", rng.getrandbits(32) & 0x7F7FFFFF))[0] * rng.choice([1, -1])
    if pick < 0.8:
        return rng.randint(-1000, 1000) / 2 ** rng.randint(1, 30)
    while True:
        value = struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
        if math.isfinite(value):
            return value


def random_text(rng, length=8):
    return "".join(rng.choice(AWKWARD_CHARS) if rng.random() < 0.5 else chr(rng.randint(0x20, 0x7e))
                   for _ in range(rng.randint(0, length)))


def random_key(rng):
    return rng.choice(KEY_POOL) if rng.random() < 0.6 else random_text(rng, 6)


def random_element(rng, depth):
    """An element of an array value: no objects, no nulls."""
    pick = rng.random()
    if pick < 0.3:
        return random_number(rng)
    if pick < 0.55:
        return random_text(rng)
    if pick < 0.7:
        return rng.random() < 0.5
    return [random_element(rng, depth + 1) for _ in range(rng.randint(0, 3 if depth < 3 else 0))]


def random_object(rng, depth=0):
    obj = {}
    for _ in range(rng.randint(0, 6 if depth < 3 else 2)):
        pick = rng.random()
        if depth < 3 and pick < 0.15:
            value = random_object(rng, depth + 1)
        elif depth < 3 and pick < 0.25:
            value = [random_object(rng, depth + 1) for _ in range(rng.randint(1, 3))]
        elif pick < 0.45:
            value = [random_element(rng, 1) for _ in range(rng.randint(0, 4))]
        else:
            value = random_element(rng, 3)
        obj[random_key(rng)] = value
    return obj


def shuffled(value, rng):
    """The same tree with the members of every object in another order."""
    if isinstance(value, dict):
        items = list(value.items())
        rng.shuffle(items)
        return {k: shuffled(v, rng) for k, v in items}
    if isinstance(value, list):
        return [shuffled(v, rng) for v in value]
    return value


class TomlPropertyTest(unittest.TestCase):
    def test_random_front_matters_read_back_the_same(self):
        rng = random.Random(SEED)
        for case in range(CASES):
            tree = random_object(rng)
            text = json.dumps(tree)
            toml = toml_of(text)
            try:
                parsed = tomllib.loads(toml)
            except tomllib.TOMLDecodeError as e:
                self.fail("seed %d case %d: not TOML (%s):\n%s\nfrom %s" % (SEED, case, e, toml, text))
            found = mismatch(expected_tree(tree), parsed)
            self.assertIsNone(found, "seed %d case %d:\n%s\nfrom %s" % (SEED, case, toml, text))
            self.assertTrue(toml == "" or toml.endswith("\n"))
            again = toml_of(json.dumps(shuffled(tree, rng), ensure_ascii=rng.random() < 0.5))
            self.assertEqual(again, toml, "seed %d case %d: member order changed the text" % (SEED, case))

    def test_number_forms(self):
        rng = random.Random(SEED)
        numbers = SPECIAL_NUMBERS + [random_number(rng) for _ in range(5000)]
        members = {"n%05d" % i: v for i, v in enumerate(numbers)}
        lines = toml_of(json.dumps(members)).splitlines()
        self.assertEqual(len(lines), len(numbers))
        for index, (line, value) in enumerate(zip(lines, numbers)):
            name, _, token = line.partition(" = ")
            self.assertEqual(name, "n%05d" % index)
            with self.subTest(value=repr(value)):
                self.assertRegex(token, r"^-?(0|[1-9][0-9]*)\.[0-9]+$")
                if value == math.trunc(value):
                    want = ("-" if math.copysign(1, value) < 0 else "") + str(abs(int(value))) + ".0"
                    self.assertEqual(token, want)
                elif is_float32(value):
                    self.assertEqual(struct.unpack("<f", struct.pack("<f", float(token)))[0], value)
                    self.assertLessEqual(len(token.lstrip("-0.").replace(".", "")), 9)
                    self.assertFalse(token.endswith("0"))
                else:
                    # Python's repr is the shortest text that reads back as the double.
                    self.assertEqual(token, format(Decimal(repr(value)), "f"))

    def test_control_characters_and_del_in_keys_and_strings(self):
        text = "".join(chr(c) for c in range(0x80)) + "\x7f"
        tree = {text: text, "t": {text: [text]}, '"%s"' % text: 1}
        parsed = tomllib.loads(toml_of(json.dumps(tree)))
        self.assertEqual(parsed, {text: text, "t": {text: [text]}, '"%s"' % text: 1.0})


if __name__ == "__main__":
    print("seed", SEED, file=sys.stderr)
    unittest.main(verbosity=2)
