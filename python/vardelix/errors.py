"""The one error the package raises for a problem with the user's input."""


class Diagnostic(Exception):
    """A problem with the input or the options, told in one line.

    The command-line programs print it as "PROGRAM: text" and exit with
    status 1; a caller of the package catches it like any exception.

    Examples
    --------
    >>> from vardelix.errors import Diagnostic
    >>> str(Diagnostic("data.bin: empty"))
    'data.bin: empty'
    """
