"""Runtime support of the native module quellon._native."""


class PanicException(BaseException):
    """The exception raised when native code called from Python panics.

    Like SystemExit, it derives from BaseException, so that it normally
    propagates all the way up the stack and ends the interpreter."""
