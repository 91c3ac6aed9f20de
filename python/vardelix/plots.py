"""Plots: a histogram against the binomial and normal models, and a battery's tails.

matplotlib is imported by the functions that draw, never at import.
"""

import math
import os
import re
import stat

from .errors import Diagnostic
from .grading import SMALLEST_P
from . import process

# Figure size in inches and default resolution: a PNG is 800 x 600 pixels.
FIG_WIDTH, FIG_HEIGHT, FIG_DPI = 8.0, 6.0, 100
# Beyond these, the model curve is drawn through a sample of its points and the
# residuals as one outline: m may be 2**32 - 1.
MAX_CURVE_POINTS = 4000
MAX_RESIDUAL_BARS = 2000


def plot_range(hist, model, classes):
    """The values shown: every observed value, the model's mean +- 5 sigma within 0..m, and
    a part of every Pearson class (the tail classes end further out when N is large)."""
    seen = [v for v, c in zip(hist.values, hist.counts) if c]
    low = min(seen[0], max(0, math.floor(model.mean - 5 * model.sd)), classes[0][1])
    high = max(seen[-1], min(hist.m, math.ceil(model.mean + 5 * model.sd)), classes[-1][0])
    return low, high


def draw_figure(hist, p, alpha, results, model, classes, log_scale=False):
    """The histogram against the binomial and normal models, with a panel of Pearson residuals."""
    import numpy as np
    import matplotlib

    matplotlib.use("Agg")
    from matplotlib.figure import Figure
    from matplotlib.ticker import MaxNLocator

    fig = Figure(figsize=(FIG_WIDTH, FIG_HEIGHT), dpi=FIG_DPI, layout="constrained")
    top, bottom = fig.subplots(2, 1, sharex=True, gridspec_kw={"height_ratios": [3, 1]})
    low, high = plot_range(hist, model, classes)
    pad = 0.02 * (high - low + 1)
    left_edge, right_edge = low - 0.5 - pad, high + 0.5 + pad

    seen = [(v, c) for v, c in zip(hist.values, hist.counts) if c]
    xs = np.array([v for v, _ in seen], dtype=np.float64)
    freqs = np.array([c for _, c in seen], dtype=np.float64) / hist.n
    bars = top.bar(xs, freqs, width=0.8, color="#8fb3d9", edgecolor="#3f6f9f", linewidth=0.5,
                   label="observed (count / N)")
    for (v, _), patch in zip(seen, bars.patches):
        patch.set_gid("bar-%d" % v)

    # The model's points where it has weight; a few thousand of them draw any curve.
    first, last = max(low, model.low), min(high, model.high)
    if last - first + 1 > MAX_CURVE_POINTS:
        grid = np.unique(np.linspace(first, last, MAX_CURVE_POINTS).round().astype(np.int64))
    else:
        grid = np.arange(first, last + 1)
    pmf = model.probabilities(grid)
    dense = len(grid) > 120
    # The two models nearly coincide for large m: the binomial one as points
    # (or a solid line where they are too dense), the normal one dashed and
    # drawn above it, so that both stay visible.
    top.plot(grid, pmf, color="#c0392b", linewidth=1.6 if dense else 0, marker=None if dense else "o",
             markersize=4, zorder=3, label="Binomial(m = %d, p = %g)" % (hist.m, p))
    x = np.linspace(low - 0.5, high + 0.5, min(2000, 20 * (high - low + 1) + 1))
    density = np.exp(-0.5 * ((x - model.mean) / model.sd) ** 2) / (model.sd * math.sqrt(2 * math.pi))
    top.plot(x, density, color="#1e8449", linewidth=1.0, linestyle=(0, (4, 3)), zorder=4,
             label="normal (mean %g, sd %.4g)" % (model.mean, model.sd))

    peak = max(freqs.max(), pmf.max(), density.max())
    if log_scale:
        top.set_yscale("log")
        smallest = min(freqs.min(), pmf[pmf > 0].min() if (pmf > 0).any() else freqs.min())
        top.set_ylim(max(smallest * 0.3, peak * 1e-15), peak * 3)
    else:
        top.set_ylim(0, peak * 1.12)
    top.set_xlim(left_edge, right_edge)
    top.set_ylabel("frequency")
    top.legend(loc="best", fontsize=8)
    top.xaxis.set_major_locator(MaxNLocator(integer=True))

    fit = results[2]
    if fit.p_value is not None:
        low_ends = np.array([c[0] for c in classes], dtype=np.float64)
        high_ends = np.array([c[1] for c in classes], dtype=np.float64)
        expected = np.array([c[2] for c in classes])
        residuals = (np.array([c[3] for c in classes], dtype=np.float64) - expected) / np.sqrt(expected)
        starts = np.maximum(low_ends - 0.5, left_edge)
        stops = np.minimum(high_ends + 0.5, right_edge)
        if len(classes) <= MAX_RESIDUAL_BARS:
            bars = bottom.bar(starts, residuals, width=stops - starts, align="edge",
                              color=["#d98f8f" if abs(r) > 3 else "#b0b0b0" for r in residuals],
                              edgecolor="#555555", linewidth=0.5)
            for i, patch in enumerate(bars.patches):
                patch.set_gid("residual-%d" % i)
        else:  # classes are contiguous: one outline instead of a forest of bars
            bottom.stairs(residuals, np.append(starts, stops[-1]), fill=True, color="#b0b0b0")
        largest = max(3.0, float(np.abs(residuals).max()))
        bottom.set_ylim(-1.15 * largest, 1.15 * largest)
        bottom.axhline(0.0, color="black", linewidth=0.8)
        for level in (-3, 3):
            bottom.axhline(level, color="#888888", linewidth=0.6, linestyle=":")
        from matplotlib.patches import Patch
        bottom.legend(handles=[Patch(facecolor="#b0b0b0", edgecolor="#555555", label="|residual| \u2264 3"),
                               Patch(facecolor="#d98f8f", edgecolor="#555555", label="|residual| > 3")],
                      loc="upper right", fontsize=7, ncol=2)
    else:
        bottom.text(0.5, 0.5, "too few observations for pooled classes", transform=bottom.transAxes,
                    ha="center", va="center", fontsize=9)
    bottom.set_ylabel("(O \u2212 E)/\u221aE")
    bottom.set_xlabel("macrostate (ones per window of m bits)")

    pvalues = ", ".join("%s %s %s" % (r.name, "n/a" if r.p_value is None else
                                      ("< 1e-300" if r.p_value < SMALLEST_P else "%.4g" % r.p_value),
                                      r.verdict(alpha) if r.p_value is not None else "")
                        for r in results)
    fig.suptitle("m = %d, N = %s observation%s\nP-values (\u03b1 = %g): %s"
                 % (hist.m, format(hist.n, ","), "" if hist.n == 1 else "s", alpha, re.sub(r" +,", ",", pvalues).strip()), fontsize=10)
    return fig


def save_figure(fig, path, dpi=FIG_DPI):
    """Writes the picture to a temporary file beside path, renamed to path once it is whole: a
    write that fails (a full disk) or a signal leaves neither a part of a plot nor the temporary
    file, and a plot made before under that name as it was. A link is written through, as
    opening it would, and a name that is no regular file (a pipe, a device) is written directly."""
    import tempfile
    import matplotlib

    kind = os.path.splitext(path)[1].lower().lstrip(".")
    target = os.path.realpath(path)
    metadata = {"svg": {"Date": None}, "pdf": {"CreationDate": None}}.get(kind, {})
    draft = None
    # Text stays text and ids do not change between runs: small, reproducible SVG files.
    with matplotlib.rc_context({"svg.fonttype": "none", "svg.hashsalt": "vardelix-stat"}):
        try:
            if os.path.exists(target) and not stat.S_ISREG(os.stat(target).st_mode):
                fig.savefig(path, format=kind, metadata=metadata, dpi=dpi)
                return
            mask = os.umask(0)
            os.umask(mask)
            fd, draft = tempfile.mkstemp(prefix="." + os.path.basename(target) + ".",
                                         dir=os.path.dirname(target))
            process.LEFTOVERS.add(draft)
            with os.fdopen(fd, "wb") as out:
                os.fchmod(out.fileno(), 0o666 & ~mask)  # as a file the plot's own open makes
                fig.savefig(out, format=kind, metadata=metadata, dpi=dpi)
            os.rename(draft, target)
            process.LEFTOVERS.discard(draft)
            draft = None
        except OSError as error:
            raise Diagnostic("%s: %s" % (path, error.strerror or error))
        finally:
            if draft is not None:
                try:
                    os.unlink(draft)
                except OSError:
                    pass
                process.LEFTOVERS.discard(draft)


def draw_verdict(verdict, *, ax=None):
    """A battery's verdict as a picture: each row's smaller tail, as -log10 P, against the levels
    it is graded at; a stream's worst tail at each checkpoint beside it.

    Parameters
    ----------
    verdict : vardelix.Verdict
    ax : matplotlib Axes, optional
        Where to draw the rows; a new Figure otherwise (with a second panel for a stream).

    Returns
    -------
    matplotlib.figure.Figure
    """
    if ax is None:
        # A Figure of its own, not pyplot's: no backend is chosen or changed.
        from matplotlib.figure import Figure

        fig = Figure(figsize=(FIG_WIDTH, max(3.0, 0.28 * len(verdict.rows) + 1.5)), dpi=FIG_DPI,
                     layout="constrained")
        if verdict.stream and len(verdict.checkpoints) > 1:
            ax, steps = fig.subplots(1, 2, gridspec_kw={"width_ratios": [3, 2]})
        else:
            ax, steps = fig.subplots(), None
    else:
        fig, steps = ax.figure, None
    levels = verdict.judged.grading
    colours = {"pass": "#8fb3d9", "suspicious": "#e0b050", "fail": "#c0392b", "n/a": "#cccccc"}
    labels, heights, colour = [], [], []
    for row in verdict.rows:
        tail = verdict.judged.rows[len(labels)].tail()
        labels.append("%s, %s" % (row.test, row.parameters))
        heights.append(0.0 if tail is None else -math.log10(max(tail, SMALLEST_P)))
        colour.append(colours.get(row.grade, "#cccccc"))
    places = list(range(len(labels)))[::-1]
    ax.barh(places, heights, color=colour, edgecolor="#555555", linewidth=0.5)
    ax.set_yticks(places)
    ax.set_yticklabels(labels, fontsize=7)
    ax.axvline(-math.log10(levels.suspicious_level), color="#e0b050", linestyle="--", linewidth=1,
               label="suspicious below %.3g" % levels.suspicious_level)
    ax.axvline(-math.log10(levels.fail_level), color="#c0392b", linestyle="--", linewidth=1,
               label="fail below %.3g" % levels.fail_level)
    ax.set_xlabel("-log10 of the smaller tail")
    ax.legend(loc="lower right", fontsize=7)
    ax.set_title(verdict.line(), fontsize=9)
    if steps is not None:
        lengths = [c["bytes"] for c in verdict.checkpoints]
        worst = [-math.log10(max(c["worst_p"], SMALLEST_P)) if c["worst_p"] is not None else 0.0
                 for c in verdict.checkpoints]
        steps.plot(lengths, worst, marker="o", color="#3f6f9f")
        steps.set_xscale("log", base=2)
        steps.set_xlabel("bytes read")
        steps.set_ylabel("-log10 of the worst tail")
        steps.set_title("checkpoints", fontsize=9)
    return fig
