"""The binomial model of m independent bits and the tests of one histogram against it.

  block-frequency  NIST SP 800-22 section 2.2 over the windows;
  monobit          NIST SP 800-22 section 2.1 over all the bits of the windows;
  binomial-fit     Pearson's chi-square of the counts against Binomial(m, p),
                   tail classes pooled until every expected count is >= 5.

numpy and scipy are imported by the functions that need them.
"""

import math
from fractions import Fraction

# Pearson classes are pooled until each expects at least this many observations.
MIN_EXPECTED = 5.0
# The binomial model is evaluated over mean +- (REGION_SD sigma + REGION_SLACK):
# the probability outside is below 1e-20, far under any count's resolution.
REGION_SD = 12.0
REGION_SLACK = 25
# Grading: below alpha on either side is suspicious, below FAIL_LEVEL a failure.
FAIL_LEVEL = 1e-6
# Up to this many bits (windows times m) the block-frequency test's other tail
# is computed exactly (p = 1/2), beyond it from the chi-square distribution.
EXACT_BITS = 1 << 16
# Up to this many bits the monobit test's other tail comes from scipy's
# binomial distribution, beyond it from the normal one with the continuity
# correction: scipy's loses digits as the bits grow (about 1e-7 at 2**32, all
# of them towards 2**54) and takes no more than 2**63 - 1, while the normal
# one's error shrinks with 1/bits (below 1e-11 here).
BINOMIAL_BITS = 1 << 32


class BinomialModel:
    """Binomial(m, p) over the values that carry all but a negligible part of its probability.

    pmf[i] is the probability of the value low + i. It is built from the ratio
    of neighbouring probabilities, (m - v) / (v + 1) * p / (1 - p), summed in
    logarithms outward from the mode and normalised: accurate for every m up
    to 2**32 - 1, where incomplete-beta tail functions lose their digits.
    """

    def __init__(self, m, p):
        import numpy as np

        self.m, self.p = m, p
        self.mean = m * p
        self.sd = math.sqrt(m * p * (1.0 - p))
        spread = REGION_SD * self.sd + REGION_SLACK
        self.low = max(0, math.floor(self.mean - spread))
        self.high = min(m, math.ceil(self.mean + spread))
        v = np.arange(self.low, self.high, dtype=np.float64)
        step = np.log((m - v) / (v + 1.0)) + (math.log(p) - math.log1p(-p))
        mode = min(max(math.floor((m + 1) * p), self.low), self.high) - self.low
        logw = np.empty(self.high - self.low + 1)
        logw[mode] = 0.0
        logw[mode + 1:] = np.cumsum(step[mode:])
        logw[:mode] = -np.cumsum(step[:mode][::-1])[::-1]
        weights = np.exp(logw - logw.max())
        self.pmf = weights / weights.sum()

    def probabilities(self, values):
        """pmf at each of the given values (0 outside the evaluated range)."""
        import numpy as np

        values = np.asarray(values, dtype=np.int64)
        inside = (values >= self.low) & (values <= self.high)
        out = np.zeros(len(values))
        out[inside] = self.pmf[values[inside] - self.low]
        return out


class TwoTails:
    """A statistic's two tails, `p_value` and `p_regular` (either None): what the grades read."""

    def tail(self):
        """The smaller of the two tails (None when there is no P-value)."""
        if self.p_value is None:
            return None
        return self.p_value if self.p_regular is None else min(self.p_value, self.p_regular)

    def too_regular(self):
        """Whether the statistic is closer to its expectation than chance makes likely."""
        return self.p_regular is not None and self.p_regular < self.p_value


class TestResult(TwoTails):
    """One test's statistic and its two tails.

    p_value is the usual P-value: the probability, under the model, of a
    statistic at least as far from its expectation as the one observed.
    p_regular is the other tail: the probability of one at most as far (1 - P
    for a continuous statistic, computed exactly for the discrete monobit
    count). Random data make both small only rarely; data too regular to be
    random make p_regular small.
    """

    def __init__(self, name, title, statistic=None, df=None, p_value=None, note=None, p_regular=None):
        self.name, self.title = name, title
        self.statistic, self.df, self.p_value, self.note = statistic, df, p_value, note
        self.p_regular = p_regular

    def verdict(self, alpha):
        """The grade at alpha: pass, suspicious, fail, or n/a when the test does not apply."""
        tail = self.tail()
        if tail is None:
            return "n/a"
        if tail < FAIL_LEVEL:
            return "fail"
        return "suspicious" if tail < alpha else "pass"


def block_frequency(hist, p):
    """NIST SP 800-22 2.2: chi2 = sum over windows of (ones - M p)^2 / (M p (1 - p)), N degrees of freedom.

    With p = 1/2 this is 4M sum (ones/M - 1/2)^2; P = igamc(N/2, chi2/2).
    """
    from scipy.special import chdtr, chdtrc

    m = hist.m
    if p == 0.5:  # exact: sum c (2v - m)^2 / m
        chi2 = sum(c * (2 * v - m) ** 2 for v, c in zip(hist.values, hist.counts)) / m
    else:
        chi2 = sum(c * (v - m * p) ** 2 for v, c in zip(hist.values, hist.counts)) / (m * p * (1.0 - p))
    regular = float(chdtr(hist.n, chi2))
    if p == 0.5 and hist.n * m <= EXACT_BITS and chi2 < hist.n:
        regular = _block_frequency_regular_tail(hist)
    return TestResult("block-frequency", "block frequency (NIST SP 800-22 2.2)",
                      float(chi2), hist.n, float(chdtrc(hist.n, chi2)), p_regular=regular)


def _block_frequency_regular_tail(hist):
    """P(sum of (2 ones - m)^2 over N windows <= the observed sum), exactly, for p = 1/2.

    For few bits the statistic is coarse (all windows balanced has a real
    chance), and the chi-square distribution would call such data impossibly
    regular. The sum is an integer: the distribution of one window's term,
    cut at the observed sum, is raised to the N-th power by convolutions.
    """
    import numpy as np
    from scipy.signal import fftconvolve
    from scipy.stats import binom

    m, n = hist.m, hist.n
    observed = sum(c * (2 * v - m) ** 2 for v, c in zip(hist.values, hist.counts))
    single = np.zeros(observed + 1)
    for v, weight in enumerate(binom.pmf(np.arange(m + 1), m, 0.5)):
        if (2 * v - m) ** 2 <= observed:
            single[(2 * v - m) ** 2] += weight

    def convolve(a, b):
        return np.clip(fftconvolve(a, b)[:observed + 1], 0.0, None)

    total, power = np.zeros(observed + 1), single
    total[0] = 1.0
    while n:
        if n & 1:
            total = convolve(total, power)
        n >>= 1
        if n:
            power = convolve(power, power)
    return float(min(total.sum(), 1.0))


def monobit(hist, p):
    """NIST SP 800-22 2.1 over the n = N m bits of the windows: s = |ones - n p| / sqrt(n p (1 - p)), P = erfc(s / sqrt 2).

    With a single window (vardelix -m n) this is the frequency test of those n bits.
    """
    from scipy.special import erfc
    from scipy.stats import binom

    bits = hist.n * hist.m
    ones = sum(c * v for v, c in zip(hist.values, hist.counts))
    excess = Fraction(ones) - bits * Fraction(p)  # exact, whatever the size
    s_obs = abs(float(excess)) / math.sqrt(bits * p * (1.0 - p))
    # The count of ones is discrete: the chance of one at most this far from
    # n p, exactly (for random bits ones = n/2 has a chance near sqrt(2/(pi n))).
    centre = bits * Fraction(p)
    low, high = math.ceil(centre - abs(excess)), math.floor(centre + abs(excess))
    if bits <= BINOMIAL_BITS:
        regular = float(binom.cdf(high, bits, p) - binom.cdf(low - 1, bits, p))
    else:
        # The chance of low..high, an interval symmetric about the centre, so
        # that the skewness cancels; the distances are taken exactly.
        sd = math.sqrt(bits * p * (1.0 - p))
        upper = float(high + Fraction(1, 2) - centre) / sd
        lower = float(low - Fraction(1, 2) - centre) / sd
        regular = 0.5 * (math.erf(upper / math.sqrt(2.0)) - math.erf(lower / math.sqrt(2.0)))
    return TestResult("monobit", "frequency / monobit (NIST SP 800-22 2.1)",
                      s_obs, None, float(erfc(s_obs / math.sqrt(2.0))), p_regular=max(regular, 0.0))


def pool_classes(n, model):
    """Pearson classes of the values 0..m with their expected counts n * pmf.

    Each tail is pooled inward until it expects at least MIN_EXPECTED; between
    the tails, a class expecting less is pooled with its upper neighbours
    until the sum reaches MIN_EXPECTED, and a remainder joins the upper tail.
    Returns a list of [low, high, expected]; fewer than two classes means
    there are too few observations for the test.
    """
    import numpy as np

    expected = n * model.pmf
    from_below = np.cumsum(expected)
    from_above = np.cumsum(expected[::-1])[::-1]
    if from_below[-1] < MIN_EXPECTED:
        return [[0, model.m, float(n)]]
    a = int(np.searchsorted(from_below, MIN_EXPECTED))        # first index reaching it from below
    b = int(np.flatnonzero(from_above >= MIN_EXPECTED)[-1])   # last index reaching it from above
    classes = [[0, model.low + a, float(from_below[a])]]
    if a >= b:  # the tails overlap: what lies above the lower tail is one class, or none
        rest = float(from_above[a + 1]) if a + 1 < len(expected) else 0.0
        if rest >= MIN_EXPECTED:
            classes.append([model.low + a + 1, model.m, rest])
        else:
            classes[0] = [0, model.m, classes[0][2] + rest]
        return classes
    start, acc = a + 1, 0.0
    for i in range(a + 1, b):
        acc += float(expected[i])
        if acc >= MIN_EXPECTED:
            classes.append([model.low + start, model.low + i, acc])
            start, acc = i + 1, 0.0
    classes.append([model.low + start, model.m, acc + float(from_above[b])])
    return classes


def binomial_fit(hist, model):
    """Pearson's chi-square of the observed counts against n * Binomial(m, p) over pooled classes."""
    import numpy as np
    from scipy.special import chdtr, chdtrc

    classes = pool_classes(hist.n, model)
    lows = np.array([c[0] for c in classes], dtype=np.int64)
    index = np.searchsorted(lows, np.array(hist.values, dtype=np.int64), side="right") - 1
    observed = [0] * len(classes)
    for i, c in zip(index.tolist(), hist.counts):
        observed[i] += c
    for cls, o in zip(classes, observed):
        cls.append(o)
    title = "binomial fit (Pearson chi-square against Binomial(m, p))"
    if len(classes) < 2:
        return TestResult("binomial-fit", title,
                          note="too few observations: expected counts pool into one class"), classes
    chi2 = sum((o - e) ** 2 / e for _, _, e, o in classes)
    df = len(classes) - 1
    if df == 1:
        # Two classes: the statistic is a function of one binomial count, and
        # its tails are taken exactly (the chi-square distribution would call
        # a count exactly at its expectation impossibly regular).
        p_value, regular = _two_class_tails(hist.n, classes[0][3], classes[0][2] / hist.n)
        return TestResult("binomial-fit", title, float(chi2), df, p_value, p_regular=regular), classes
    return TestResult("binomial-fit", title, float(chi2), df, float(chdtrc(df, chi2)),
                      p_regular=float(chdtr(df, chi2))), classes


def _two_class_tails(n, observed, q):
    """P(|X - n q| >= |observed - n q|) and P(|X - n q| <= |observed - n q|) for X ~ Binomial(n, q)."""
    from scipy.stats import binom

    centre = n * q
    distance = abs(observed - centre)
    below, above = math.floor(centre - distance + 1e-9), math.ceil(centre + distance - 1e-9)
    outside = float(binom.cdf(below, n, q) + binom.sf(above - 1, n, q))
    first, last = math.ceil(centre - distance - 1e-9), math.floor(centre + distance + 1e-9)
    inside = float(binom.cdf(last, n, q) - binom.cdf(first - 1, n, q))
    return min(outside, 1.0), min(max(inside, 0.0), 1.0)


def degenerate(hist, model):
    """Why the histogram cannot come from the model at all, or None.

    One macrostate where the model would spread the windows over several
    (at least MIN_EXPECTED of them expected elsewhere) is such a case: all
    zeros, a constant byte, a counter whose windows all hold as many ones.
    """
    seen = [v for v, c in zip(hist.values, hist.counts) if c]
    if len(seen) != 1:
        return None
    elsewhere = hist.n * (1.0 - float(model.probabilities([seen[0]])[0]))
    if elsewhere < MIN_EXPECTED:
        return None
    return "one macrostate: every window has %d ones" % seen[0]


class Judgement:
    """The three tests of one histogram, their model and classes, and a reason when it cannot be fitted.

    Parameters
    ----------
    hist : Histogram
        The histogram judged (at least one observation).
    p : float
        The probability of a one in the model.

    Attributes
    ----------
    results : list of TestResult
        block-frequency, monobit, binomial-fit, in that order.
    model : BinomialModel
    classes : list
        The Pearson classes [low, high, expected, observed].
    degenerate : str or None
        Why the histogram cannot come from the model at all (one macrostate).

    Examples
    --------
    >>> from vardelix.binomial import Judgement
    >>> from vardelix.histogram import Histogram
    >>> j = Judgement(Histogram([3, 4, 5], [25, 40, 35], 8, "example"), 0.5)
    >>> [r.name for r in j.results]
    ['block-frequency', 'monobit', 'binomial-fit']
    >>> j.degenerate is None
    True
    """

    def __init__(self, hist, p):
        self.hist = hist
        self.model = BinomialModel(hist.m, p)
        fit, self.classes = binomial_fit(hist, self.model)
        self.results = [block_frequency(hist, p), monobit(hist, p), fit]
        self.degenerate = degenerate(hist, self.model)


def evaluate(hist, p):
    """(results, model, classes) of `Judgement(hist, p)`."""
    judgement = Judgement(hist, p)
    return judgement.results, judgement.model, judgement.classes
