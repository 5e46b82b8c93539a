// The one place the CPython headers come in (PY_SSIZE_T_CLEAN first).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
