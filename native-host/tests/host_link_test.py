"""How the host executable is linked: an optimised build loads no shared
library at start (the browser starts one host per message, and each one
costs every start), and is still position-independent, so that its
addresses are randomised."""

import os
import re
import shutil
import subprocess
import unittest

import hosttest


def readelf(*args):
    return subprocess.run(["readelf", "-W", *args, hosttest.HOST], capture_output=True, text=True,
                          check=True).stdout


@unittest.skipUnless(os.environ.get("LINDENMOOR_HOST_STATIC") == "ON",
                     "the host is linked static only in optimised builds without instrumentation")
@unittest.skipUnless(shutil.which("readelf"), "readelf is missing")
class HostLinkTest(unittest.TestCase):
    def test_loads_no_shared_library_and_keeps_its_addresses_random(self):
        elf_type = re.search(r"^\s*Type:\s+(\w+)", readelf("--file-header"), re.M).group(1)
        self.assertEqual(elf_type, "DYN", "an executable at fixed addresses")
        segments = re.findall(r"^\s+([A-Z_]+)\s+0x", readelf("--program-headers"), re.M)
        self.assertIn("LOAD", segments)
        self.assertNotIn("INTERP", segments, "the host asks for the dynamic loader")
        dynamic = readelf("--dynamic")
        self.assertEqual(re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", dynamic), [])
        self.assertRegex(dynamic, r"\(FLAGS_1\)\s+Flags:.* PIE\b")

if __name__ == "__main__":
    hosttest.main()
