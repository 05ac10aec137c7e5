"""The module definition the interpreter receives, read through ctypes: the
slots decide multi-phase init, subinterpreter support and the GIL."""

import ctypes
import shutil
import subprocess
import sysconfig

import pytest

import _flankmind

PY_MOD_CREATE, PY_MOD_EXEC, PY_MOD_MULTIPLE_INTERPRETERS, PY_MOD_GIL = 1, 2, 3, 4
NOT_SUPPORTED = None  # Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED is (void *)0


class ModuleDefSlot(ctypes.Structure):
    _fields_ = [("slot", ctypes.c_int), ("value", ctypes.c_void_p)]


class ModuleDef(ctypes.Structure):
    # PyModuleDef of a build with the GIL: PyObject_HEAD, m_init, m_index and
    # m_copy form m_base.
    _fields_ = [
        ("ob_refcnt", ctypes.c_ssize_t),
        ("ob_type", ctypes.c_void_p),
        ("m_init", ctypes.c_void_p),
        ("m_index", ctypes.c_ssize_t),
        ("m_copy", ctypes.c_void_p),
        ("m_name", ctypes.c_char_p),
        ("m_doc", ctypes.c_char_p),
        ("m_size", ctypes.c_ssize_t),
        ("m_methods", ctypes.c_void_p),
        ("m_slots", ctypes.POINTER(ModuleDefSlot)),
        ("m_traverse", ctypes.c_void_p),
        ("m_clear", ctypes.c_void_p),
        ("m_free", ctypes.c_void_p),
    ]


@pytest.fixture(scope="module")
def definition():
    if sysconfig.get_config_var("Py_GIL_DISABLED"):
        pytest.skip("the object header of a free-threaded build has another layout")
    init = ctypes.PyDLL(_flankmind.__file__).PyInit__flankmind
    init.restype = ctypes.POINTER(ModuleDef)
    return init().contents


def test_definition_fields(definition):
    assert definition.m_name == b"_flankmind"
    assert definition.m_doc is None
    assert definition.m_size == 0
    assert definition.m_methods is None
    assert (definition.m_traverse, definition.m_clear, definition.m_free) == (None, None, None)


def test_slots_are_create_exec_and_no_subinterpreters(definition):
    slots = []
    i = 0
    while definition.m_slots[i].slot != 0:
        slots.append((definition.m_slots[i].slot, definition.m_slots[i].value))
        i += 1
    assert [s for s, _ in slots] == [PY_MOD_CREATE, PY_MOD_EXEC, PY_MOD_MULTIPLE_INTERPRETERS]
    assert slots[2][1] is NOT_SUPPORTED
    assert all(s != PY_MOD_GIL for s, _ in slots)


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm")
def test_library_exports_only_the_init_function():
    out = subprocess.run(
        ["nm", "-D", "--defined-only", _flankmind.__file__],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    assert [line.split()[-1] for line in out.splitlines()] == ["PyInit__flankmind"]
