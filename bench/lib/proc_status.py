"""Figures of a running process, read from /proc/PID/status."""


def rss_kb(pid):
    """The resident set (VmRSS) in kB; 0 once the process is gone."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0
