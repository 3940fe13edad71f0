"""What ends the command, and with which exit status."""

# Exit status of `vornel serve`.
STOPPED, SERVER_FAILED, USAGE, APP_FAILED, STOPPED_AT_ONCE = 0, 1, 2, 3, 130


class UserError(Exception):
    """A mistake of the user's: reported as one line, never a traceback."""


class AppError(Exception):
    """The application does not load: reported before the server starts."""
