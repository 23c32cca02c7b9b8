"""Plot a pulsemeter sweep (the CSV of `orvex-sim sweep --csv`) with matplotlib.

usage: plot_sweep.py SWEEP.csv OUT.svg|OUT.png
       plot_sweep.py --paths-on-stdin     (loads matplotlib, then reads the two paths, a line
                                           each, from standard input; none: draws nothing)

Two panels against the true input frequency, on log axes: the relative error of the reported
frequency and of the reported period. Each duty cycle has its own colour and hollow marker, the
markers of a size each, so that duties with the same reading show as nested shapes (explicit
pulse pairs are one more series); readings that are exactly right sit on the bottom edge;
inputs whose last report was a counter overflow are crosses in a grey band along the top, one
row per duty. The theoretical bounds are
lines: 0.1 Hz / f (the tenths digit is truncated) and f / counts-per-second (one count more or
less in a period), and on the period panel 1 ms / T (the period is printed in whole ms).

orvex-sim runs this script itself for --plot (with /usr/bin/python3 where there is one).
"""
import csv
import math
import sys

FLOOR = 1e-5        # % : the bottom edge, where exact readings are drawn
BAND = (250.0, 2500.0)  # % : the band along the top where overflows are drawn
MARKERS = ["o", "s", "^", "D", "v", "P", "*", "X", "<", ">"]


def plain(v):
    """A tick value without an exponent: 0.00001, 100000."""
    return ("%.10f" % v).rstrip("0").rstrip(".")


def number(text):
    return float(text) if text != "" else None


def load(path):
    csv.field_size_limit(2 << 20)  # orvex-sim reads lines of up to 1 MiB
    with open(path, newline="") as f:
        rows = list(csv.DictReader(f))
    if not rows:
        raise ValueError("%s has no rows" % path)
    for n, r in enumerate(rows, 2):
        for key in ("true_hz", "duty_pct", "freq_error", "period_error", "pwt_counts_per_s",
                    "seconds", "jitter_pct"):
            r[key] = number(r[key])
        for key in ("true_hz", "pwt_counts_per_s", "seconds"):
            if r[key] is None or not math.isfinite(r[key]) or r[key] <= 0:
                raise ValueError("line %d: %s is %r, not a positive number" % (n, key, r[key]))
    return rows


def series_of(rows):
    """[(label, rows)] per duty cycle in increasing order, explicit pulses last."""
    groups = {}
    for r in rows:
        key = (1, 0.0) if r["signal"].startswith("pulses:") else (0, r["duty_pct"])
        groups.setdefault(key, []).append(r)
    out = []
    for key in sorted(groups):
        label = "explicit pulses" if key[0] else "duty %g %%" % key[1]
        out.append((label, sorted(groups[key], key=lambda r: r["true_hz"])))
    return out


def load_matplotlib():
    import matplotlib
    matplotlib.use("Agg")
    matplotlib.rcParams["svg.hashsalt"] = "orvex-sweep"  # the same SVG for the same data
    import matplotlib.pyplot  # noqa: F401  (the slow part of loading)


def plot(rows, out_path):
    load_matplotlib()
    import matplotlib.pyplot as plt
    from matplotlib.lines import Line2D
    from matplotlib.ticker import FuncFormatter, LogLocator, NullFormatter, NullLocator

    cps = rows[0]["pwt_counts_per_s"]
    f_lo = min(r["true_hz"] for r in rows)
    f_hi = max(r["true_hz"] for r in rows)
    span = [f_lo / 1.3, f_hi * 1.3]
    if span[1] / span[0] < 10:  # at least a decade, so that the log axis has its ticks
        widen = (10 / (span[1] / span[0])) ** 0.5
        span = [span[0] / widen, span[1] * widen]
    grid = [span[0] * (span[1] / span[0]) ** (i / 200.0) for i in range(201)]
    series = series_of(rows)
    colours = plt.get_cmap("tab10").colors

    # Fixed margins (the legends on the right): a layout engine would take half the drawing time.
    fig, axes = plt.subplots(2, 1, figsize=(13, 9), sharex=True)
    fig.subplots_adjust(left=0.085, right=0.735, bottom=0.06, top=0.91, hspace=0.12)
    panels = [
        (axes[0], "freq_error", "frequency", [
            ("tenths truncated: 0.1 Hz / f", lambda f: 0.1 / f, "--"),
            ("one count per period: f / %g counts/s" % cps, lambda f: f / cps, ":"),
        ]),
        (axes[1], "period_error", "period", [
            ("whole ms: 1 ms / T", lambda f: f * 1e-3, "--"),
            ("one count per period: f / %g counts/s" % cps, lambda f: f / cps, ":"),
        ]),
    ]
    for ax, column, what, bounds in panels:
        handles = []
        ax.axhspan(*BAND, color="0.92", lw=0)
        ax.text(0.995, (BAND[0] * BAND[1]) ** 0.5, "counter overflow  ", transform=ax.get_yaxis_transform(),
                ha="right", va="center", fontsize=8.5, color="0.35")
        rows_in_band = max(len(series), 1)
        for i, (label, members) in enumerate(series):
            colour = colours[i % len(colours)]
            marker = MARKERS[i % len(MARKERS)]
            size = max(10.0 - 2.0 * i, 3.5)
            measured = [r for r in members if r[column] is not None]
            xs = [r["true_hz"] for r in measured]
            ys = [max(abs(r[column]) * 100, FLOOR) for r in measured]
            ax.plot(xs, ys, "-", color=colour, lw=0.8, alpha=0.55)
            ax.plot(xs, ys, marker, mfc="none", mec=colour, mew=1.2, ms=size, ls="none", clip_on=False)
            overflow = [r["true_hz"] for r in members if r["overflow"] == "1"]
            if overflow:
                y = BAND[0] * (BAND[1] / BAND[0]) ** ((i + 0.5) / rows_in_band)
                ax.plot(overflow, [y] * len(overflow), "x", color=colour, ms=6, mew=1.5, ls="none")
            handles.append(Line2D([], [], color=colour, marker=marker, mfc="none", mew=1.2, ms=size,
                                  lw=0.8, label=label))
        for label, bound, style in bounds:
            ax.plot(grid, [bound(f) * 100 for f in grid], style, color="black", lw=1.3)
            handles.append(Line2D([], [], color="black", ls=style, lw=1.3, label=label))
        handles.append(Line2D([], [], color="grey", marker="x", mew=1.5, ls="none",
                              label="counter overflow: no reading\n(grey band, one row per duty)"))
        handles.append(Line2D([], [], color="grey", marker="o", mfc="none", ls="none",
                              label="exact reading (bottom edge)"))
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xlim(*span)
        ax.set_ylim(FLOOR, BAND[1])
        ax.yaxis.set_major_locator(LogLocator(base=10, numticks=20))
        ax.yaxis.set_major_formatter(FuncFormatter(lambda v, _: plain(v) + " %" if v <= 100 else ""))
        ax.set_ylabel("|reported %s - true| / true" % what)
        ax.grid(True, which="major", color="0.85", lw=0.6)
        ax.yaxis.set_minor_locator(NullLocator())  # decades only: the grid lines read them
        ax.set_title("reported %s" % what, loc="left", fontsize=11, y=1.0, pad=4)  # placed, not fitted
        ax.legend(handles=handles, loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize=9,
                  frameon=False)
    axes[1].set_xlabel("input frequency (Hz)")
    axes[1].xaxis.set_major_formatter(FuncFormatter(lambda v, _: plain(v)))
    axes[1].xaxis.set_minor_formatter(NullFormatter())

    seconds = rows[0]["seconds"]
    note = "%d input%s, each from its last report after %g s of simulated time; PWT clock %g counts/s" % (
        len(rows), "" if len(rows) == 1 else "s", seconds, cps)
    jitter = max(r["jitter_pct"] for r in rows)
    if jitter:
        note += "; edges jittered by up to %g %% of the period" % jitter
    fig.suptitle("pulsemeter on the simulated Orvex board: accuracy of the reported frequency and period\n"
                 + note, fontsize=12)
    fig.savefig(out_path, dpi=110, metadata={"Date": None} if out_path.endswith(".svg") else None)


def main(argv):
    missing = None
    if argv[1:] == ["--paths-on-stdin"]:
        # Started ahead of the data (orvex-sim sweep --plot): load while the sweep runs.
        try:
            load_matplotlib()
        except ImportError as e:
            missing = e
        paths = [sys.stdin.readline().rstrip("\n") for _ in range(2)]
        if not all(paths):
            return 0  # the sweep ended without asking for a plot
        argv = argv[:1] + paths
    if len(argv) != 3 or not argv[2].endswith((".svg", ".png")):
        sys.stderr.write("usage: plot_sweep.py SWEEP.csv OUT.svg|OUT.png\n")
        return 2
    try:
        if missing:
            raise missing
        import matplotlib  # noqa: F401
    except ImportError:
        sys.stderr.write("plot_sweep: matplotlib is not installed for %s; install the Debian package "
                         "python3-matplotlib (scripts/install-deps.sh characterise)\n" % sys.executable)
        return 3
    try:
        rows = load(argv[1])
    except (OSError, KeyError, ValueError, csv.Error) as e:
        sys.stderr.write("plot_sweep: cannot read %s as a sweep's CSV: %s\n" % (argv[1], e))
        return 2
    try:
        plot(rows, argv[2])
    except Exception as e:  # noqa: BLE001  (one line for the user, not a traceback)
        sys.stderr.write("plot_sweep: cannot draw %s: %s: %s\n" % (argv[2], type(e).__name__, e))
        return 4
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
