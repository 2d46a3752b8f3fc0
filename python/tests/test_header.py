"""The binding's one set of C declarations (vedrano._lowlevel) against
include/vedrano.h itself, read with cffi's C parser: every function with its
result and argument types, every record field with its type and offset."""

import ctypes
import os
import re
import subprocess

import cffi
import pytest

from vedrano import lowlevel

HEADER = os.path.join(os.path.dirname(__file__), "..", "..", "include", "vedrano.h")

# C primitive types as ctypes names them.
PRIMITIVES = {
    "int32_t": ctypes.c_int32,
    "int64_t": ctypes.c_int64,
    "uint8_t": ctypes.c_uint8,
    "float": ctypes.c_float,
    "double": ctypes.c_double,
}


@pytest.fixture(scope="module")
def header(tmp_path_factory):
    """(the preprocessed header, cffi's view of it, the library through cffi)."""
    # The preprocessor alone, with an empty <stdint.h>: cffi knows the
    # fixed-width types itself and parses nothing of the system's headers.
    stubs = tmp_path_factory.mktemp("stubs")
    (stubs / "stdint.h").write_text("")
    text = subprocess.run(["cc", "-E", "-P", "-nostdinc", "-I", str(stubs), HEADER],
                          check=True, capture_output=True, text=True).stdout
    ffi = cffi.FFI()
    ffi.cdef(text)
    return text, ffi, ffi.dlopen(lowlevel.path)


def same(c, t, path):
    """Asserts the cffi type `c` and the ctypes type `t` are one C type."""
    if c.kind == "void":
        assert t is None, path
    elif c.kind == "primitive":
        assert t is PRIMITIVES.get(c.cname) or (
            t is lowlevel.CheckedInt32 and c.cname == "int32_t"), f"{path}: {c.cname} vs {t}"
    elif c.kind == "function":  # a pointer to a function
        assert getattr(t, "_flags_", None) is not None, f"{path}: {t} is no function pointer"
        same(c.result, t._restype_, path + " result")
        assert len(c.args) == len(t._argtypes_), path
        for k, (a, b) in enumerate(zip(c.args, t._argtypes_)):
            same(a, b, f"{path} argument {k}")
    elif c.kind == "pointer":
        item = c.item
        if item.kind == "primitive" and item.cname == "char":
            assert t is ctypes.c_char_p, f"{path}: char * vs {t}"
        elif item.kind == "void" or (item.kind == "struct" and item.fields is None):
            assert t is ctypes.c_void_p, f"{path}: {c.cname} vs {t}"  # opaque
        else:
            assert isinstance(t, type) and issubclass(t, ctypes._Pointer), f"{path}: {t}"
            same(item, t._type_, path + " *")
    elif c.kind == "struct":
        assert issubclass(t, ctypes.Structure) and t.__name__ == c.cname.split()[-1], path
        assert [name for name, _ in c.fields] == [name for name, _ in t._fields_], path
        for (name, field), (_, declared) in zip(c.fields, t._fields_):
            assert getattr(t, name).offset == field.offset, f"{path}.{name} offset"
            same(field.type, declared, f"{path}.{name}")
    else:
        raise AssertionError(f"{path}: unexpected kind {c.kind}")


def test_every_function_of_the_header_is_declared_with_its_types(header):
    text, ffi, lib = header
    names = set(re.findall(r"\b(\w+)\s*\([^()]*\)\s*;", text))
    assert len(names) > 40 and "startCapture" in names and "vedranoSetPreview" in names
    assert names == set(lowlevel._SIGNATURES)
    for name, (restype, argtypes) in lowlevel._SIGNATURES.items():
        c = ffi.typeof(getattr(lib, name))
        same(c.result, restype, name + " result")
        assert len(c.args) == len(argtypes) and not c.ellipsis, name
        for k, (a, b) in enumerate(zip(c.args, argtypes)):
            same(a, b, f"{name} argument {k}")
        # What load() gave the library's functions is what is declared.
        fn = getattr(lowlevel.lib, name)
        assert fn.restype is restype or fn.restype == restype, name
        assert len(fn.argtypes) == len(argtypes), name


@pytest.mark.parametrize("record", [lowlevel.Grabber, lowlevel.ImageRecord,
                                    lowlevel.VedranoSourceInfo])
def test_records_have_the_header_fields_types_and_offsets(header, record):
    _, ffi, _ = header
    c = ffi.typeof(record.__name__)
    same(c, record, record.__name__)
    assert ffi.sizeof(c) == ctypes.sizeof(record)


def test_the_grabber_variable_and_the_console_callback(header):
    _, ffi, lib = header
    same(ffi.typeof(ffi.addressof(lib, "myGrabber")).item, ctypes.POINTER(lowlevel.Grabber),
         "myGrabber")
    same(ffi.typeof("VedranoConsoleFn"), lowlevel.CONSOLE_FN, "VedranoConsoleFn")


def test_a_wrong_declaration_is_caught(header):
    """The comparison itself: a changed argument type or field fails it."""
    _, ffi, lib = header
    c = ffi.typeof(lib.vedranoSetLearning)
    with pytest.raises(AssertionError):
        same(c.args[0], ctypes.c_double, "rate as double")
    with pytest.raises(AssertionError):
        same(c.args[1], ctypes.c_int64, "acceptFrames as int64")

    class ImageRecord(ctypes.Structure):
        _fields_ = [(n, t) for n, t in lowlevel.ImageRecord._fields_]
        _fields_[2], _fields_[3] = _fields_[3], _fields_[2]

    with pytest.raises(AssertionError):
        same(ffi.typeof("ImageRecord"), ImageRecord, "swapped fields")
