"""Throughput and memory of the pty bridge on a program that writes a lot.

    PYTHONPATH=python .venv/bin/python bench/pty_throughput.py [megabytes]

A pseudo-terminal stands in for the user's terminal; the bridge runs in a
child Python whose standard input and output are its slave side, and this
script reads the master as fast as it can. For each capture limit it prints
the wall time, the throughput and the bridge process's peak resident memory.
With a limit the memory should stay flat however much the program writes.
"""
import json
import os
import select
import subprocess
import sys
import time

DRIVER = r"""
import json, resource, sys, time
from orv._pty import drive_interactive_pty
mb, cap = int(sys.argv[1]), int(sys.argv[2])
writer = "import os\nb = b'x' * 65536\nfor _ in range(%d): os.write(1, b)" % (mb * 16)
t = time.perf_counter()
r = drive_interactive_pty([sys.executable, "-c", writer], capture_bytes=cap)
secs = time.perf_counter() - t
rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"secs": secs, "rss_kib": rss, "kept": len(r.output), "exit": r.exit_code}), file=sys.stderr)
"""


def run(mb, cap):
    master, slave = os.openpty()
    proc = subprocess.Popen([sys.executable, "-c", DRIVER, str(mb), str(cap)], stdin=slave, stdout=slave,
                            stderr=subprocess.PIPE, start_new_session=True)
    os.close(slave)
    seen = 0
    while True:
        r, _, _ = select.select([master], [], [], 1)
        if not r:
            if proc.poll() is not None:
                break
            continue
        try:
            data = os.read(master, 1 << 16)
        except OSError:
            break
        if not data:
            break
        seen += len(data)
    err = proc.communicate()[1].decode()
    os.close(master)
    return seen, json.loads(err.strip().splitlines()[-1])


def main():
    mb = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    print(f"program writes {mb} MB")
    for cap in (0, 1 << 20, 4096):
        seen, rep = run(mb, cap)
        print(f"capture_bytes={cap:>8}: {rep['secs']:6.2f} s, {seen / rep['secs'] / 1e6:7.1f} MB/s shown, "
              f"peak RSS {rep['rss_kib'] / 1024:7.1f} MiB, kept {rep['kept']} chars")


if __name__ == "__main__":
    main()
