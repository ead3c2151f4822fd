"""What rfic_build says, for tests about something else: the warning of conductors meshed
in elements larger than their thickness (for order 1), which the sizes of most test
layouts give, set apart from the others."""

import contextlib
import warnings

import pytest

ORDER_ONE = "rfic.build: the conductor"

# A module mark: the order-1 warning is no error where it is not what the test is about.
ignore_order_one = pytest.mark.filterwarnings(r"ignore:rfic\.build. the conductor:UserWarning")


def besides_order_one(texts):
    """The texts but the order-1 one."""
    return [t for t in texts if not t.startswith(ORDER_ONE)]


def caught_texts(caught):
    """The texts of the caught UserWarnings but the order-1 one."""
    return besides_order_one([str(w.message) for w in caught if w.category is UserWarning])


@contextlib.contextmanager
def no_warning_but_order_one():
    """Any warning but the order-1 one is an error."""
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        warnings.filterwarnings("ignore", ORDER_ONE, UserWarning)
        yield
