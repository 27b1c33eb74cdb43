"""Run by hand: the time the host takes for 1,500 non-final parts of 60 KB
each (one process, one spool file) against cat copying the same framed bytes
into a file, in the same run. Best and median of several rounds.

    python3 native-host/bench/multipart_speed.py [path-of-built-host]
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import hosttest  # noqa: E402

PARTS = 1500
PART_BYTES = 60 * 1024
ROUNDS = 7


def timed(argv, stdin_path, stdout_path, env=None):
    with open(stdin_path, "rb") as stdin, open(stdout_path, "wb") as stdout:
        start = time.monotonic()
        subprocess.run(argv, stdin=stdin, stdout=stdout, env=env, check=True)
        return time.monotonic() - start


def main():
    host = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else hosttest.HOST)
    with tempfile.TemporaryDirectory(prefix="multipart-speed-") as work:
        part = hosttest.frame({"multipart": True, "multipartid": "speed", "multipartnext": True,
                               "hugocontent": "abcdefghij" * (PART_BYTES // 10)})
        framed = os.path.join(work, "input")
        with open(framed, "wb") as f:
            f.write(part * PARTS)
        spool = os.path.join(work, "lindenmoor_hugocontent_speed")
        env = dict(os.environ, TMPDIR=work)
        cat_times, host_times = [], []
        for _ in range(ROUNDS):
            cat_times.append(timed(["cat"], framed, os.path.join(work, "copy")))
            host_times.append(timed([host], framed, os.path.join(work, "replies"), env))
            if os.path.getsize(spool) != PARTS * PART_BYTES:
                sys.exit("spool file has %d bytes" % os.path.getsize(spool))
            os.remove(spool)
            os.remove(os.path.join(work, hosttest.LOG_NAME))
        print("%d parts, %d bytes framed" % (PARTS, os.path.getsize(framed)))
        for name, times in (("cat", cat_times), ("host", host_times)):
            print("%-4s best %.3f s  median %.3f s" % (name, min(times), statistics.median(times)))
        print("host/cat: best %.1fx  median %.1fx" % (
            min(host_times) / min(cat_times),
            statistics.median(host_times) / statistics.median(cat_times)))


if __name__ == "__main__":
    main()
