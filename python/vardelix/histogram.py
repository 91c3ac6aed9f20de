"""The histogram of window values: what every test of one window length judges."""

# Window values are 32-bit, as the tool and its data file hold them.
UINT32_MAX = 0xFFFFFFFF
# Counts beyond 2**53 would no longer be exact in the double arithmetic of the tests.
COUNT_MAX = 1 << 53


class Histogram:
    """Observed counts per macrostate value (ones per window of m bits).

    Parameters
    ----------
    values : list of int
        The values seen, ascending and distinct.
    counts : list of int
        How many windows had each value.
    m : int
        The window length in bits.
    source : str
        Text naming the input, for the reports.

    Attributes
    ----------
    n : int
        The number of observations (windows).
    sets : tuple or None
        (first, last, number merged) for the sets of a data file.

    Examples
    --------
    >>> from vardelix.histogram import Histogram
    >>> h = Histogram([3, 4, 5], [1, 2, 1], 8, "example")
    >>> h.n
    4
    """

    def __init__(self, values, counts, m, source):
        self.values = values
        self.counts = counts
        self.m = m
        self.source = source
        self.n = sum(counts)
        self.sets = None
