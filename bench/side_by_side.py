"""Timing helpers the overhead scripts share: commands measured side by side,
taking turns, so that a change in the machine's load touches all of them."""

import resource
import statistics
import subprocess
import sys
import time


def median_times(commands, runs, before_each=None):
    """Runs each command of `commands` (name -> argument list) `runs` times,
    the names taking turns, and returns name -> (median wall seconds, median
    processor seconds). `before_each(name)`, when given, runs untimed before
    every run (to remove an earlier output, say)."""
    wall = {name: [] for name in commands}
    processor = {name: [] for name in commands}
    for _ in range(runs):
        for name, command in commands.items():
            if before_each:
                before_each(name)
            # Processor time as well: on a busy machine the wall clock mostly
            # measures the wait for a core.
            cpu_before = resource.getrusage(resource.RUSAGE_CHILDREN)
            started = time.perf_counter()
            done = subprocess.run([str(part) for part in command], capture_output=True)
            wall[name].append(time.perf_counter() - started)
            cpu_after = resource.getrusage(resource.RUSAGE_CHILDREN)
            if done.returncode != 0:
                sys.exit(f"failed: {' '.join(map(str, command))}\n{done.stderr.decode(errors='replace')}")
            processor[name].append(cpu_after.ru_utime + cpu_after.ru_stime - cpu_before.ru_utime - cpu_before.ru_stime)
    return {name: (statistics.median(wall[name]), statistics.median(processor[name])) for name in commands}

