"""Command-line option values shared by the programs: a parser whose errors are
Diagnostics, whole numbers in a range, fractions between 0 and 1."""

import argparse
import math
import re
import sys

from .errors import Diagnostic


class Parser(argparse.ArgumentParser):
    """An argument parser that prints the usage and raises a Diagnostic on a bad command line."""

    def error(self, message):
        self.print_usage(sys.stderr)
        raise Diagnostic(message)


def whole_number(text, name, low, high):
    """The whole number an option's text gives, within low..high.

    Parameters
    ----------
    text : str
        The option's value as given.
    name : str
        The option, for the diagnostic ("-m").
    low, high : int
        The range allowed.

    Returns
    -------
    int

    Raises
    ------
    Diagnostic
        Not decimal digits alone, or outside the range.

    Examples
    --------
    >>> from vardelix.options import whole_number
    >>> whole_number("64", "-m", 1, 1024)
    64
    """
    if not re.fullmatch(r"[0-9]+", text) or not low <= int(text) <= high:
        raise Diagnostic("%s must be a whole number from %d to %d, not \"%s\"" % (name, low, high, text))
    return int(text)


def fraction(text, name):
    """The number strictly between 0 and 1 an option's text gives.

    Parameters
    ----------
    text : str
        The option's value as given.
    name : str
        The option, for the diagnostic ("-a").

    Returns
    -------
    float

    Raises
    ------
    Diagnostic
        No number, or one outside (0, 1).

    Examples
    --------
    >>> from vardelix.options import fraction
    >>> fraction("0.01", "-a")
    0.01
    """
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not 0.0 < value < 1.0:
        raise Diagnostic("%s must lie strictly between 0 and 1, not \"%s\"" % (name, text))
    return value
