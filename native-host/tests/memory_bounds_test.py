"""The host's memory stays bounded whatever a length prefix announces and
however large a page assembled from parts grows."""

import struct

import hosttest

MIB = 1024  # ru_maxrss is in KiB
ANNOUNCED = 0xFFFFFFFF


def oversize_body(length, chunk=1 << 20):
    """length bytes of filler, in chunks of chunk bytes."""
    block = b"x" * chunk
    while length > 0:
        step = min(length, chunk)
        yield block[:step]
        length -= step


class AnnouncementTest(hosttest.HostTestCase):
    def test_four_gib_body_is_read_through_in_bounded_memory(self):
        """A frame that announces 4 GiB and delivers all of it: the host keeps
        only the first bufferSize bytes, drops the rest as it streams past,
        and reads the next frame from its own prefix."""
        def stream():
            yield struct.pack("<I", ANNOUNCED)
            yield from oversize_body(ANNOUNCED)
            yield hosttest.frame(b"{}")

        run, peak_kib = self.run_host_streaming(stream())
        self.assertEqual(run.returncode, 0, run.stderr)
        messages = run.messages()
        self.assertIn("Message size of %d exceeds buffer size of 65536. Message will be truncated "
                      "and is unlikely to unmarshal to JSON." % ANNOUNCED, run.errors())
        after = messages[messages.index("Read 65536 bytes out of announced %d." % ANNOUNCED):]
        self.assertIn("Read 2 bytes out of announced 2.", after)
        self.assertEqual(messages[-2:], ["Stdin closed.", "Chrome native messaging host exited."])
        if hosttest.sanitized():
            self.skipTest("peak memory not comparable under %s" % hosttest.sanitized())
        print("peak resident set: %d KiB" % peak_kib)
        self.assertLess(peak_kib, 16 * MIB, "peak resident set %d KiB" % peak_kib)


if __name__ == "__main__":
    hosttest.main()
