#pragma once
// The one way the binding layer includes the interpreter's headers (stable ABI of
// Python 3.11; the build defines Py_LIMITED_API).
#define PY_SSIZE_T_CLEAN
#include <Python.h>
